#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <numbers>
#include <vector>

#include "engine/intp_lib.h"
#include "engine/ints_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/zskewlib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double SPOTSIZE_SCALE = 1.2;
constexpr double SPOTZ_PAD = 0.52;
constexpr int kBand = 32;            // exact indices every 32 columns of every 32nd row
constexpr float kIndexReach = 1e6f;  // far beyond any index a key can pack

double& scanAngle(SangAngles& s) {
    return s.m_bphiscan ? s.m_phi : s.m_omega;
}

// ---- per-thread scratch ----

struct alignas(64) ScanScratch {
    std::vector<HKLKey> keyrow, prev_keyrow;  // column c at entry c + 4
    xrayc::FMatrix hkllrow, hklurow, dhkldy;
    xrayc::DVector v0{3, 0};
    xrayc::FVector dlambda{3, 0};
    SangAngles sangles{};
    HKLs hkls;
    std::int64_t nLookups = 0;
    std::int64_t nPredictions = 0;
};
constinit xrayc::XCPerThread<ScanScratch> scanRecs;

struct alignas(64) RowScratch {
    std::vector<CoordXYGeo> xy = std::vector<CoordXYGeo>(256);
    SangAngles sangles{};
    ZSkewed zs;
    xrayc::DVector hkl{3, 0};
};
constinit xrayc::XCPerThread<RowScratch> rowRecs;

struct alignas(64) MinZScratch {
    float r[3] = {0, 0, 0};
    double dv0[3] = {0, 0, 0};
    double dv1[3] = {0, 0, 0};
};
constinit xrayc::XCPerThread<MinZScratch> minzRecs;

// ---- module state of the passes (main thread) ----

// What a slice left beside its record: its error and its counts.
struct alignas(64) SliceAux {
    std::exception_ptr error;
    std::int64_t nLookups = 0;
    std::int64_t nPredictions = 0;
};

struct PassState {
    std::vector<HashSet<IntpMarkedSpot>> marked;  // one per computing thread
    std::vector<IntpPredictRowsThread> records;
    std::vector<SliceAux> aux;
    HKLSetEntry hentry;                // every field zero or null: the template of a new entry
    bool bForceSingleThreaded = true;  // until a pass finds its first spot
    IntpPassCounts last;
};

PassState& passState() {
    static PassState s;
    return s;
}

// Tables sized from the computing threads, grown when the pool has grown since.
void ensureTables(PassState& st, int nthreads) {
    while (static_cast<int>(st.marked.size()) < nthreads) {
        st.marked.emplace_back();
        st.marked.back().init(512, intpHash);
        st.marked.back().setMaxFilled(0.75);
    }
    if (static_cast<int>(st.records.size()) < nthreads) st.records.resize(nthreads);
    if (static_cast<int>(st.aux.size()) < nthreads) st.aux.resize(nthreads);
}

// The index vector h + m q1 + n q2 + p q3 with the sample's first subsystem's Q-vectors.
void satelliteIndexVector(const SampCompound::SampSample& s, const int* idx, double* f) {
    for (int i = 0; i < 3; ++i) f[i] = idx[i];
    if (s.m_SSubsystem.empty()) return;
    const auto& q = s.m_SSubsystem[0].m_q;
    const int nq = std::min({s.m_nSatIndices, 3, static_cast<int>(q.size())});
    for (int j = 0; j < nq; ++j)
        for (int i = 0; i < 3; ++i) f[i] += idx[3 + j] * q[static_cast<size_t>(j)].az(i);
}

inline void mulOrt(const double* ort, const double* f, double* v) {
    // column by column
    for (int i = 0; i < 3; ++i) v[i] = ort[i] * f[0] + ort[i + 3] * f[1] + ort[i + 6] * f[2];
}

// The key of an index triple already carrying the offset 511, or false when it cannot be
// packed.
inline bool packTriple(int h, int k, int l, HKLKey* key) {
    if (static_cast<unsigned>(h) > 1023u || static_cast<unsigned>(k) > 1023u ||
        static_cast<unsigned>(l) > 1023u)
        return false;
    key->setOffset(h, k, l);
    return true;
}

}  // namespace

void intpSelectComponent(const SampCompound& samp, int iComponent, int* iSample, int* iComp) {
    int is = 0, ic = 0;
    if (iComponent >= 0 && iComponent < 8) {
        if (iComponent < samp.m_iMap.nEl()) {
            const int m = samp.m_iMap.az(iComponent);
            is = m == 0 ? 0 : std::abs(m) - 1;
        }
        if (iComponent < samp.m_iComp.nEl()) {
            const int c = samp.m_iComp.az(iComponent);
            ic = c <= 0 ? 0 : c - 1;
        }
    }
    if (is >= static_cast<int>(samp.m_Sample.size())) is = 0;
    if (!samp.m_Sample.empty() &&
        ic >= static_cast<int>(samp.m_Sample[static_cast<size_t>(is)].m_Component.size()))
        ic = 0;
    *iSample = is;
    *iComp = ic;
}

void intpComputeRowHKLs(CoordXYRaw xy, const float& dx, const SangAngles& sangles,
                        const Orientation& ori, xrayc::FMatrix* hklrow) {
    RowScratch& w = rowRecs.mine();
    const int n = hklrow->ncolumns();
    if (static_cast<int>(w.xy.size()) < n) w.xy.resize(static_cast<size_t>(n));
    float* out = hklrow->data();
    if (!ZShutterless::m_bIsShutterless) {
        for (int j = 0; j < n; ++j)
            w.xy[static_cast<size_t>(j)] = CoordXYGeo(CoordXYRaw(xy.m_x + j * dx, xy.m_y));
        geoXYsToHKLs(w.xy.data(), n, ori, sangles, nullptr, out);
        return;
    }
    w.sangles = sangles;
    const double scan0 = scanAngle(w.sangles);
    for (int j = 0; j < n; ++j) {
        const float x = xy.m_x + j * dx;
        w.zs.skew(x, xy.m_y);
        scanAngle(w.sangles) = scan0 + w.zs.m_zskew;
        double h[3];
        geoXYToHKL(CoordXYGeo(CoordXYRaw(x, xy.m_y)), ori, w.sangles, h);
        for (int i = 0; i < 3; ++i) out[3 * j + i] = static_cast<float>(h[i]);
    }
}

float intpComputeMinZSamples(int nrows, int ncols, const float& width, const float& resmax,
                             const SangAngles& sangles, const Orientation& ori) {
    MinZScratch& w = minzRecs.mine();
    const float swing = static_cast<float>(sangles.m_2theta - ori.zeros().az(0));
    const float corners[4][2] = {{0.0f, 0.0f},
                                 {0.0f, static_cast<float>(nrows - 1)},
                                 {static_cast<float>(ncols - 1), static_cast<float>(nrows - 1)},
                                 {static_cast<float>(ncols - 1), 0.0f}};
    xrayc::FVector r(w.r, 3, 0);
    CoordXYGeo best;
    float ttBest = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const CoordXYGeo g(CoordXYRaw(corners[i][0], corners[i][1]));
        float tt = 0.0f;
        geoXYToR(g, ori, swing, &r, &tt, nullptr);
        if (i == 0 || tt > ttBest) {
            ttBest = tt;
            best = g;
        }
    }
    xrayc::DVector dv0(w.dv0, 3, 0), dv1(w.dv1, 3, 0);
    geoXYToV(best, ori, sangles, &dv0);
    SangAngles s = sangles;
    scanAngle(s) += 0.25;
    geoXYToV(best, ori, s, &dv1);
    for (int i = 0; i < 3; ++i) w.dv1[i] -= w.dv0[i];
    const double len = std::sqrt(w.dv1[0] * w.dv1[0] + w.dv1[1] * w.dv1[1] + w.dv1[2] * w.dv1[2]);
    if (resmax > 0 && len > 1.0 / resmax)
        for (double& e : w.dv1) e *= (1.0 / resmax) / len;
    double dMax = 0.0;
    const xrayc::DMatrix& oi = ori.oi();
    for (int i = 0; i < 3; ++i) {
        const double d = std::fabs(
            4.0 * (oi.az(i, 0) * w.dv1[0] + oi.az(i, 1) * w.dv1[1] + oi.az(i, 2) * w.dv1[2]));
        dMax = std::max(dMax, d);
    }
    dMax *= std::fabs(width);
    return dMax > 0 ? static_cast<float>(2.0 * dMax) : 1.0f;
}

void intpMarkSpotPixels(xrayc::XCFrame<unsigned int>* frame, const xrayc::DVector& v0,
                        const double& stl2, const xrayc::FVector& /*rotaxis*/,
                        const CoordXYGeo& /*xygeo*/, const CoordXYRaw& xyraw, const double& rot1,
                        const SangAngles& sangles, const double& fFrameMid, const double& widnom,
                        const XformSpotParam& xspot, const xrayc::FVector& dlambda,
                        const Orientation& ori, const xrayc::FVector& spotsize) {
    double dvdz = 0.0;
    CoordXYRaw dxydz;
    xformXYZStretch(v0, xyraw, rot1, sangles, widnom, xspot, dlambda, ori, false, &dvdz, &dxydz);
    const double boxfactor = intsGetBoxFactor(stl2);
    const double zstretch = dvdz > 0.001 ? dvdz : 0.001;
    const double halfSpot = SPOTZ_PAD * std::fabs(spotsize.az(2));
    const double halfBgW = SPOTZ_PAD * std::fabs(widnom);
    const double zHalf = boxfactor * halfSpot / zstretch + halfBgW;

    double mid = fFrameMid;
    if (ZShutterless::m_bIsShutterless) {
        ZShutterless z;
        z.skew(xyraw.m_x, xyraw.m_y);
        mid += z.m_zskew;
    }
    const double lo = mid - halfBgW, hi = mid + halfBgW;
    const double a1dist = intsGetAlpha1Dist();
    const double adist[2] = {a1dist, a1dist + 1.0};
    const bool resolved = dlambda.az(0) != 0.0f || dlambda.az(1) != 0.0f;
    const double pixSpot[2] = {ori.dpix() * spotsize.az(0) * kDeg,
                               ori.dpix() * spotsize.az(1) * kDeg};
    for (int line = 0; line < 2; ++line) {
        if (line == 1 && !resolved) break;
        const double rota = rot1 + adist[line] * dlambda.az(2);
        const double zlo = rota - zHalf, zhi = rota + zHalf;
        if (!(zhi >= lo) || zlo > hi) continue;  // not seen on this frame
        const double zSpotLo = std::max(zlo, lo), zSpotHi = std::min(zhi, hi);
        const double dRot1 = xrayc::fpFold180((zSpotLo + zSpotHi) / 2.0 - rota);
        const double dz = zSpotHi - zSpotLo;
        const double xsize = boxfactor * (dz * std::fabs(dxydz.m_x) + pixSpot[0]) * SPOTSIZE_SCALE;
        const double ysize = boxfactor * (dz * std::fabs(dxydz.m_y) + pixSpot[1]) * SPOTSIZE_SCALE;
        const double xc = xyraw.m_x + dRot1 * dxydz.m_x + adist[line] * dlambda.az(0);
        const double yc = xyraw.m_y + dRot1 * dxydz.m_y + adist[line] * dlambda.az(1);
        intpMarkArea(frame, xc, yc, xsize, ysize);
    }
}

void intpPredictRows(int iFrom, int iTo, int nrows, int ncols, bool bRepredictWide, bool bAlpha12,
                     const float& width, const float& resmax, const float& fFrameMidAngle,
                     const xrayc::FVector& spotsize, const XformSpotParam& xspot,
                     const SangAngles& sangles_in, const xrayc::FVector& rotaxis,
                     const SampCompound& samp, int iComponent, float* respad,
                     HashSet<IntpMarkedSpot>* marked, xrayc::XCFrame<unsigned int>* frame) {
    ScanScratch& w = scanRecs.mine();
    w.nLookups = w.nPredictions = 0;
    (void)nrows;

    int iSample = 0, iComp = 0;
    intpSelectComponent(samp, iComponent, &iSample, &iComp);
    const SampCompound::SampSample& smp = samp.m_Sample[static_cast<size_t>(iSample)];
    const int iLatt = smp.m_iLattice;
    const int nSat = smp.m_nSatIndices;
    const Orientation& rOri = smp.m_Component[static_cast<size_t>(iComp)].m_ori;
    const double* ort = rOri.ort().data();
    const float wave = static_cast<float>(rOri.wave());

    w.sangles = sangles_in;
    const double scan0 = scanAngle(w.sangles);
    // one more block for a last partial one, and its right-hand end
    const int nblocks = (ncols + kBand - 1) / kBand;
    const int ncolHKL = nblocks + 1;
    for (xrayc::FMatrix* m : {&w.hkllrow, &w.hklurow, &w.dhkldy})
        if (m->nrows() != 3 || m->ncolumns() != ncolHKL) m->resize(3, ncolHKL, 0, 0);
    w.keyrow.resize(static_cast<size_t>(ncols) + 8);
    w.prev_keyrow.resize(static_cast<size_t>(ncols) + 8);
    if (!bRepredictWide) marked->clear();

    const double vlim = 1.0 / std::max(static_cast<double>(resmax), 1e-6);
    const double vlim2 = vlim * vlim;
    float ttmax = 0.0f;
    const float fResPad = intsComputePaddedResolutionLimit(resmax, spotsize, wave, &ttmax);
    if (xrayc::thrGetCurrentPoolThreadID() == 0 && respad != nullptr) *respad = fResPad;
    ttmax += std::max(spotsize.az(0), spotsize.az(1));
    const float vlimpad = static_cast<float>(2.0 * std::sin(ttmax / 2.0 * kDeg) / wave);
    const float vlimpad2 = vlimpad * vlimpad;

    int upper = iFrom + kBand;
    float* const lrow = w.hkllrow.data();
    float* const urow = w.hklurow.data();
    float* const drow = w.dhkldy.data();
    const int nhkl = 3 * ncolHKL;
    auto newBand = [&]() {
        for (int i = 0; i < nhkl; ++i) drow[i] = (urow[i] - lrow[i]) / kBand;
    };
    intpComputeRowHKLs(CoordXYRaw(0, iFrom), static_cast<float>(kBand), sangles_in, rOri,
                       &w.hkllrow);
    intpComputeRowHKLs(CoordXYRaw(0, upper), static_cast<float>(kBand), sangles_in, rOri,
                       &w.hklurow);
    newBand();

    std::fill(w.keyrow.begin(), w.keyrow.end(), HKLKey(0));
    w.prev_keyrow = w.keyrow;
    HKLKey* const keyrow = w.keyrow.data() + 4;  // column c at keyrow[c]
    HKLKey* const prevrow = w.prev_keyrow.data() + 4;

    CoordXYGeo xygeo;
    CoordXYRaw xyraw;
    IntpMarkedSpot spot;
    int idx[6] = {0, 0, 0, 0, 0, 0};

    // Predicts, marks and files one index set not met before in this slice.
    auto candidate = [&](const HKLKey& key, int ix, int iy, int isub) {
        double f[3];
        if (nSat > 0) {
            satelliteIndexVector(smp, idx, f);
        } else {
            f[0] = idx[0];
            f[1] = idx[1];
            f[2] = idx[2];
        }
        double* v = w.v0.data();
        mulOrt(ort, f, v);
        const float vmod2 = static_cast<float>(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (vmod2 > vlimpad2) return;  // beyond the padded limit: never remembered
        if (ZShutterless::m_bIsShutterless) {
            ZShutterless z;
            z.skew(static_cast<float>(ix), static_cast<float>(iy));
            scanAngle(w.sangles) = scan0 + z.m_zskew;
        }
        float rot1 = 0.0f;
        ++w.nPredictions;
        const int st =
            intsPredictSpot(w.v0, &rOri, w.sangles, bAlpha12, &w.dlambda, &xygeo, &xyraw, &rot1);
        if (st != 0 && xygeo.m_x < -9000.0f) return;  // tried again where next met
        intpMarkSpotPixels(frame, w.v0, vmod2 / 4.0, rotaxis, xygeo, xyraw, rot1, w.sangles,
                           fFrameMidAngle, width, xspot, w.dlambda, rOri, spotsize);
        spot.m_key = key;
        spot.m_xyraw = xyraw;
        spot.m_rot1 = rot1;
        spot.m_iSubsystem = nSat > 0 ? isub : 0;
        spot.m_ier = vmod2 > vlim2 ? 1 : st;
        marked->insert(spot);
    };

    for (int iy = iFrom; iy < iTo; ++iy) {
        if (nSat == 0) {
            int last[3] = {-9999, -9999, -9999};
            HKLKey lastKey;
            lastKey.m_hkl = lastKey.m_mnp = -1;
            for (int b = 0; b < nblocks; ++b) {
                const float* c0 = lrow + 3 * b;
                const float* c1 = c0 + 3;
                // Fixed point with 16 fractional bits, in 64 bits and from indices held to
                // +-1e6 (NaN to the low end): an absurd cell cannot overflow the walk, and any
                // index that can be packed comes out as it always did.
                std::int64_t fp[3], step[3];
                for (int i = 0; i < 3; ++i) {
                    const float a = std::fmin(std::fmax(c0[i], -kIndexReach), kIndexReach);
                    const float e = std::fmin(std::fmax(c1[i], -kIndexReach), kIndexReach);
                    fp[i] = std::llround((a + 511.0) * 65536.0) + 32768;
                    step[i] = std::llround((e - a) * 2048.0);
                }
                const int cEnd = std::min(kBand * b + kBand, ncols);
                for (int c = kBand * b; c < cEnd; ++c) {
                    const int h = static_cast<int>(fp[0] >> 16), k = static_cast<int>(fp[1] >> 16),
                              l = static_cast<int>(fp[2] >> 16);
                    fp[0] += step[0];
                    fp[1] += step[1];
                    fp[2] += step[2];
                    if (h == last[0] && k == last[1] && l == last[2]) {
                        keyrow[c] = lastKey;
                        continue;
                    }
                    last[0] = h;
                    last[1] = k;
                    last[2] = l;
                    HKLKey key(0);
                    const bool packed = packTriple(h, k, l, &key);
                    lastKey = key;
                    const HKLKey old = keyrow[c];
                    prevrow[c] = old;
                    keyrow[c] = key;
                    if (!packed) continue;
                    const int kh = key.m_hkl;
                    if (kh == old.m_hkl || kh == keyrow[c + 1].m_hkl || kh == keyrow[c + 2].m_hkl ||
                        kh == keyrow[c + 3].m_hkl || kh == keyrow[c + 4].m_hkl ||
                        kh == prevrow[c - 1].m_hkl || kh == prevrow[c - 2].m_hkl ||
                        kh == prevrow[c - 3].m_hkl || kh == prevrow[c - 4].m_hkl)
                        continue;
                    spot.m_key = key;
                    ++w.nLookups;
                    if (marked->ifind(spot) != marked->size()) continue;
                    idx[0] = h - 511;
                    idx[1] = k - 511;
                    idx[2] = l - 511;
                    if (iLatt != 0 &&
                        HKLs::hklIsAbsent(iSample, iLatt, idx[0], idx[1], idx[2], 0, 0, 0))
                        continue;
                    candidate(key, c, iy, 0);
                }
            }
        } else {
            for (int b = 0; b < nblocks; ++b) {
                const float* c0 = lrow + 3 * b;
                const float* c1 = c0 + 3;
                float f[3], step[3];
                for (int i = 0; i < 3; ++i) {
                    f[i] = c0[i];
                    step[i] = (c1[i] - c0[i]) / kBand;
                }
                const int cEnd = std::min(kBand * b + kBand, ncols);
                for (int c = kBand * b; c < cEnd; ++c) {
                    const int isub = w.hkls.nInt(iSample, f[0], f[1], f[2]);
                    for (int i = 0; i < 3; ++i) f[i] += step[i];
                    for (int i = 0; i < 6; ++i) idx[i] = w.hkls.m_indices[i];
                    const HKLKey old = keyrow[c];
                    prevrow[c] = old;
                    if (!HKLKey::bIsInRange(w.hkls)) {
                        keyrow[c] = HKLKey(0);
                        continue;
                    }
                    const HKLKey key(w.hkls);
                    if (key == old) continue;
                    keyrow[c] = key;
                    if (key == keyrow[c + 1] || key == keyrow[c + 2] || key == keyrow[c + 3] ||
                        key == keyrow[c + 4] || key == prevrow[c - 1] || key == prevrow[c - 2] ||
                        key == prevrow[c - 3] || key == prevrow[c - 4])
                        continue;
                    spot.m_key = key;
                    ++w.nLookups;
                    if (marked->ifind(spot) != marked->size()) continue;
                    if (iLatt != 0 && w.hkls.isAbsent(iSample, iLatt)) continue;
                    candidate(key, c, iy, isub);
                }
            }
        }
        if ((iy - iFrom) % kBand == kBand - 1) {
            std::copy(urow, urow + nhkl, lrow);
            upper += kBand;
            intpComputeRowHKLs(CoordXYRaw(0, upper), static_cast<float>(kBand), sangles_in, rOri,
                               &w.hklurow);
            newBand();
        } else {
            for (int i = 0; i < nhkl; ++i) lrow[i] += drow[i];
        }
    }
}

void IntpPredictRowsThread::entry(void* args) {
    auto* r = static_cast<IntpPredictRowsThread*>(args);
    PassState& st = passState();
    const std::ptrdiff_t j = r - st.records.data();
    SliceAux* aux = j >= 0 && j < static_cast<std::ptrdiff_t>(st.aux.size())
                        ? &st.aux[static_cast<size_t>(j)]
                        : nullptr;
    if (aux == nullptr) {  // a record of the caller's own: its errors are the caller's
        intpPredictRows(r->m_iFrom, r->m_iTo, r->m_nrows, r->m_ncols, r->m_bRepredictWide,
                        r->m_bAlpha12, r->m_width, r->m_resmax, r->m_fFrameMidAngle, *r->m_spotsize,
                        *r->m_xspot, *r->m_sangles, *r->m_rotaxis, *r->m_samp, r->m_iComponent,
                        r->m_respad, r->m_marked, r->m_frame);
        r->m_bHasResult = true;
        return;
    }
    try {
        intpPredictRows(r->m_iFrom, r->m_iTo, r->m_nrows, r->m_ncols, r->m_bRepredictWide,
                        r->m_bAlpha12, r->m_width, r->m_resmax, r->m_fFrameMidAngle, *r->m_spotsize,
                        *r->m_xspot, *r->m_sangles, *r->m_rotaxis, *r->m_samp, r->m_iComponent,
                        r->m_respad, r->m_marked, r->m_frame);
        const ScanScratch& w = scanRecs.mine();
        aux->nLookups = w.nLookups;
        aux->nPredictions = w.nPredictions;
    } catch (...) {
        aux->error = std::current_exception();
    }
    r->m_bHasResult = true;
}

IntpPassCounts intpLastPassCounts() {
    return passState().last;
}

namespace {

void printSet(const char* label, const HKLSet& set) {
    for (const HKLSetEntry& e : set) {
        const HKLKey& k = e.m_key;
        std::printf("%s%d %d %d %d %d %d %g %g %g\n", label, k.h(), k.k(), k.l(), k.m(), k.n(),
                    k.p(), e.m_xypred.m_x, e.m_xypred.m_y, e.m_rpred);
    }
}

}  // namespace

void intpPredict(int nrows, int ncols, bool bRepredictWide, bool bAlpha12, const float& width,
                 const float& resmax, const float& fFrameMidAngle, const xrayc::FVector& spotsize,
                 const XformSpotParam& xspot, const SangAngles& sangles,
                 const xrayc::FVector& rotaxis, const SampCompound& samp, int iComponent,
                 float* respad, HKLSet* setHklPrev, HKLSet* setHklOn,
                 xrayc::XCFrame<unsigned int>* frame) {
    PassState& st = passState();
    const int nthreads = std::max(1, xrayc::thrGetComputingThreads());
    ensureTables(st, nthreads);

    if (!bRepredictWide) {
        bool chains = samp.m_nTotalComponents >= 2;
        for (const SampCompound::SampSample& s : samp.m_Sample)
            chains = chains || s.m_nSatIndices > 0;
        if (chains)
            for (const HKLSetEntry& e : *setHklOn)
                if (e.isTwinOverlap()) e.unlink();
        setHklOn->clear();
    }

    auto fill = [&](int j, int from, int to) {
        IntpPredictRowsThread& r = st.records[static_cast<size_t>(j)];
        r.m_samp = &samp;
        r.m_xspot = &xspot;
        r.m_spotsize = &spotsize;
        r.m_rotaxis = &rotaxis;
        r.m_sangles = &sangles;
        r.m_marked = &st.marked[static_cast<size_t>(j)];
        r.m_frame = frame;
        r.m_respad = respad;
        r.m_width = width;
        r.m_resmax = resmax;
        r.m_fFrameMidAngle = fFrameMidAngle;
        r.m_iComponent = iComponent;
        r.m_iFrom = from;
        r.m_iTo = to;
        r.m_nrows = nrows;
        r.m_ncols = ncols;
        r.m_bRepredictWide = bRepredictWide;
        r.m_bAlpha12 = bAlpha12;
        r.m_bHasResult = false;
        SliceAux& a = st.aux[static_cast<size_t>(j)];
        a.error = nullptr;
        a.nLookups = a.nPredictions = 0;
    };

    int nslices = 0;
    if (nthreads < 2 || st.bForceSingleThreaded) {
        if (!bRepredictWide)
            for (size_t j = 1; j < st.marked.size(); ++j) st.marked[j].clear();
        fill(0, 0, nrows);
        nslices = 1;
        IntpPredictRowsThread::entry(&st.records[0]);
        if (!st.aux[0].error && st.bForceSingleThreaded && st.marked[0].size() > 0)
            st.bForceSingleThreaded = false;
    } else {
        // Slices start on whole bands of rows, so every row sees the same interpolated indices
        // whatever the number of threads.
        const int rows = frame->ny();
        int per = (rows + nthreads - 1) / nthreads;
        per = (per + kBand - 1) / kBand * kBand;
        for (int from = 0; nslices < nthreads && from < rows; ++nslices, from += per)
            fill(nslices, from, std::min(from + per, rows));
        if (!bRepredictWide)
            for (size_t j = static_cast<size_t>(nslices); j < st.marked.size(); ++j)
                st.marked[j].clear();
        for (int j = 1; j < nslices; ++j)
            xrayc::thrRunTaskInPool(j - 1, &IntpPredictRowsThread::entry,
                                    &st.records[static_cast<size_t>(j)]);
        IntpPredictRowsThread::entry(&st.records[0]);
        xrayc::thrWaitForTasksInPool(0, nslices - 1);
    }

    st.last = IntpPassCounts{};
    st.last.nSlices = nslices;
    for (int j = 0; j < nslices; ++j) {
        const SliceAux& a = st.aux[static_cast<size_t>(j)];
        if (a.error) std::rethrow_exception(a.error);
        st.last.nLookups += a.nLookups;
        st.last.nPredictions += a.nPredictions;
    }

    // Merge in thread order, each set in insertion order: the first filing of a key wins.
    HKLSetEntry probe = st.hentry;
    for (const HashSet<IntpMarkedSpot>& set : st.marked) {
        for (const IntpMarkedSpot& s : set) {
            if (s.m_ier != 0) continue;
            float mid = fFrameMidAngle;
            if (ZShutterless::m_bIsShutterless) {
                ZShutterless z;
                z.set(s.m_xyraw.m_x, s.m_xyraw.m_y, fFrameMidAngle);
                mid = z.m_z + z.m_zskew;
            }
            const float delta = (s.m_rot1 - mid) / width;
            if (!(delta >= -0.6f && delta < 0.5f)) continue;
            probe.m_key = s.m_key;
            if (setHklPrev != nullptr && setHklPrev->ifind(probe) != setHklPrev->size()) continue;
            HKLSetEntry n = st.hentry;
            n.m_key = s.m_key;
            n.m_xypred = s.m_xyraw;
            n.m_rpred = s.m_rot1;
            n.m_scanangle = mid;
            n.m_component = static_cast<std::int16_t>(iComponent);
            n.m_subsystem = static_cast<std::uint8_t>(s.m_iSubsystem);
            setHklOn->insert(n);
        }
    }

    if (xrayc::dbgGetLevel() >= 2) {
        std::printf("ADDING?  %d\n", bRepredictWide ? 1 : 0);
        std::printf("HklOn set size:  %d\n", setHklOn->size());
        printSet("HKL(on) ", *setHklOn);
        if (setHklPrev != nullptr) printSet("HKL(prev) ", *setHklPrev);
        std::fflush(stdout);
    }
}
