// Test helpers of the orientation refinement's tests: a one-sample model of several components
// and its first Q-vector, the constraint codes of a component, omega-scan observations made with
// the project's prediction, and the objective written out plainly to check the sums against.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "xrayc/frm_lib.h"

namespace zentalstest {

// One sample of ncomp components with the given cell, crystal system and mask; component j
// turned by 10 j degrees in omega; detector corrections, zeros and translations set.
inline SampCompound lsSample(int ncomp, int crysys, int mask, const std::vector<double>& cell) {
    SampCompound s;
    s.m_nSamples = 1;
    // All components share cell, corrections and wavelength and differ only in omega, which is 20,
    // 30, 40 degrees and so on.
    s.m_nTotalComponents = ncomp;
    s.s_nComponents(0, ncomp);
    s.s_iCrysys(0, crysys);
    s.s_iMask(0, mask);
    xrayc::DVector c(6, 0);
    // cell must hold at least six values; entries after the sixth are ignored.
    for (int i = 0; i < 6; ++i) c(i) = cell[static_cast<size_t>(i)];
    const double det[6] = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
    // In the order 2theta, omega, phi, chi, which is how observe reads them back.
    const double zeros[4] = {0.0, 0.5, 0.0, -0.25};
    const double trans[3] = {0.5, -0.5, 1.0};
    for (int j = 0; j < ncomp; ++j) {
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        geoABuild(c, 20.0 + 10.0 * j, 40.0, 60.0, &ort);
        // Points into s, so the setters below change the sample that is returned.
        Orientation* o = s.sc_pori(0, j);
        o->setMatrix(ort);
        o->setDetPar(det);
        o->setZeros(zeros);
        o->setTrans(trans);
        o->setWave(0.71073);
        o->setDistPix(500.0);
        // The file number is 0-based and equals j, which makes it the number of the queue that
        // reference reads for this component. m_iComp below counts from 1 instead.
        s.sc_nInFile(0, j, j);
        s.m_iMap(j) = 1;
        s.m_iComp(j) = j + 1;
    }
    return s;
}

// Gives sample 0 a first Q-vector.
inline void setQ(SampCompound* s, std::vector<double> q) {
    // q must hold three values. A vector is created only when the list is empty; one that is
    // already there is overwritten, so repeated calls do not add vectors.
    auto& smp = s->m_Sample[0];
    smp.m_nSatIndices = 1;
    auto& qs = smp.m_SSubsystem[0].m_q;
    if (qs.empty()) qs.emplace_back(3, 0);
    qs[0].assign(xrayc::DVector(3, 0, q[0], q[1], q[2]));
}

// Entry k of the result is the code of parameter k.
inline std::vector<int> codes(const ZentaLSComponentPar& p) {
    std::vector<int> v;
    for (int k = 0; k < p.nParams(); ++k) v.push_back(p.code(k));
    return v;
}

// Three lengths, then three angles in degrees. No two values are equal and no angle is 90, so
// swapped elements change the result.
inline const std::vector<double> kTriclinic = {7.0, 8.0, 9.0, 80.0, 85.0, 95.0};

// Equal to the wavelength lsSample gives each orientation. observe and reference predict with this
// constant instead of asking the sample, so the two must change together.
inline constexpr double kWave = 0.71073;

// An omega-scan observation of component comp (0-based file number) of hkl (+ m q), moved
// off its prediction by (ex, ey, ez); false when it does not reach the detector.
inline bool observe(const SampCompound& s, int comp, const int* ind6, const double* q, double ex,
                    double ey, double ez, ZentaLSRefl* r, double phi = 30.0) {
    const Orientation& o = s.sc_ori(0, comp);
    double hkl[3];
    // Only the first satellite index, ind6[3], takes part: with h = 1, m = -1 and q[0] = 0.25 the
    // first index becomes 0.75. A null q leaves the integers as they are.
    for (int e = 0; e < 3; ++e) hkl[e] = ind6[e] + ind6[3] * (q != nullptr ? q[e] : 0.0);
    double v[3];
    // az runs down the columns, so elements i, i + 3 and i + 6 form row i of the matrix.
    for (int i = 0; i < 3; ++i)
        v[i] = o.m_ort.az(i) * hkl[0] + o.m_ort.az(i + 3) * hkl[1] + o.m_ort.az(i + 6) * hkl[2];
    SangAngles a{};
    a.m_2theta = 15.0;
    a.m_omega = 0.0;
    a.m_phi = phi;
    a.m_chi = 50.0;
    SangAngles z{};
    z.m_2theta = o.czeros()[0];
    z.m_omega = static_cast<float>(o.czeros()[1]);
    z.m_phi = o.czeros()[2];
    z.m_chi = static_cast<float>(o.czeros()[3]);
    double x, y, r1, r2;
    if (geoVToXY(v, kWave, a, o.dpix(), o.cdetpar(), z, o.cxtltrans(), &x, &y, &r1, &r2) != 0)
        return false;
    if (std::fabs(x) > 300.0 || std::fabs(y) > 300.0) return false;
    *r = ZentaLSRefl();
    for (int e = 0; e < 3; ++e) r->m_indices(e) = static_cast<float>(hkl[e]);
    for (int e = 0; e < 6; ++e) r->m_int_indices(e) = ind6[e];
    // The prediction was made with omega at 0; the observation takes the predicted angle r1 plus
    // the wanted offset. This has to follow the call that supplies r1.
    a.m_omega = r1 + ez;
    r->m_sangles = a;
    r->m_x = static_cast<float>(x + ex);
    r->m_y = static_cast<float>(y + ey);
    // Three different weights, so that mixing up x, y and scan angle would change the sums.
    r->m_wx = 2.0f;
    r->m_wy = 3.0f;
    r->m_wz = 50.0f;
    r->m_dnominal = 0.0f;
    return true;
}

// Fills queue comp with up to n observations of hkl in -3..3 (satellites m = +-1 too when q).
inline int fillObservations(const SampCompound& s, int comp, const double* q, int n) {
    // Returns how many observations were queued, which can be fewer than n when too few
    // reflections reach the detector. The queue is not emptied first, so a caller who wants only
    // these observations has to see to that.
    int got = 0;
    for (int h = -3; h <= 3 && got < n; ++h)
        for (int k = -3; k <= 3 && got < n; ++k)
            for (int l = -3; l <= 3 && got < n; ++l) {
                for (int m : {0, 1, -1}) {
                    if (m != 0 && q == nullptr) continue;
                    // 0 0 0 is left out together with its satellites.
                    if (got >= n || (h == 0 && k == 0 && l == 0)) continue;
                    const int ind[6] = {h, k, l, m, 0, 0};
                    ZentaLSRefl r;
                    // small residuals that vary from spot to spot
                    const double e = 0.01 * ((h * 7 + k * 3 + l + m * 5) % 11 - 5);
                    // % keeps the sign of its left side, so e lies between -0.15 and 0.05: 1 0 0
                    // gives 0.01 x (7 - 5) = 0.02 and -1 0 0 gives 0.01 x (-7 - 5) = -0.12. A spot
                    // that misses the detector does not count towards n.
                    if (!observe(s, comp, ind, q, e, -0.7 * e, 0.3 * e, &r)) continue;
                    zentaLSPutRefl(comp, r);
                    ++got;
                }
            }
    return got;
}

// The objective written out plainly: every reflection, every derivative by its increment
// (with the single retry at five times the step for the detector, zero and translation
// terms), columns through the problem's maps; dense J, then F, J'Wr and J'WJ.
struct Reference {
    double f = 0.0;
    // b holds n values; m holds n x n, row by row, with both triangles filled.
    std::vector<double> b, m;
    // Counts the reflections that entered the sums, not those in the queues.
    int used = 0;
};

// Indexed like the parameters: entries 0 to 19 are steps on param(k), entries 20 to 28 steps on
// the elements of three Q-vectors, three apiece. A component can therefore have at most 29
// parameters here.
inline constexpr double kIncs[29] = {0.05, 0.05, 0.05, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.1,
                                     0.1,  0.1,  0.2,  0.2,  0.2,  0.25, 0.25, 2.0,  2.0,  2.0,
                                     0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};

// Brings an angle difference into (-180, 180]: 350 becomes -10, and -180 becomes 180.
inline double wrapDeg(double d) {
    while (d > 180.0) d -= 360.0;
    while (d <= -180.0) d += 360.0;
    return d;
}

inline Reference reference(const ZentaLSPar& p0, const ZentaLSUserStuff& u) {
    // retrieve() runs on a copy, as p0 is const.
    ZentaLSPar p(p0);
    p.retrieve();
    const int n = p.m_n;
    Reference out;
    out.b.assign(static_cast<size_t>(n), 0.0);
    out.m.assign(static_cast<size_t>(n * n), 0.0);
    const double limit = xrayc::frmReducedToPix(50.0);
    for (int j = 0; j < p.m_ncomponents; ++j) {
        ZentaLSComponentPar pc = p.m_parComponent[j];
        // The queue is found by file number, not by the component's index j.
        const ZentaLSReflQueue& q = zentaLSQueues()[p.m_samp->sc_nInFile(0, j)];
        for (const ZentaLSRefl& r : q) {
            // Rebuilds the matrix from the cell and Euler angles in c instead of taking the one
            // stored in the sample, since a step on any of these nine values must reach the
            // prediction. False means there is no prediction, told either by the return code or by
            // -9999 in x.
            auto predictAt = [&](const ZentaLSComponentPar& c, const double* hkl, double* out3) {
                xrayc::XCMatrix<double> a(3, 3, 0, 0);
                xrayc::DVector cell(6, 0);
                for (int i = 0; i < 6; ++i) cell(i) = c.m_cell[i];
                geoABuild(cell, c.m_euler[0], c.m_euler[1], c.m_euler[2], &a);
                double v[3];
                for (int i = 0; i < 3; ++i)
                    v[i] = a.az(i) * hkl[0] + a.az(i + 3) * hkl[1] + a.az(i + 6) * hkl[2];
                SangAngles z{};
                z.m_2theta = c.m_zeros[0];
                z.m_omega = c.m_omgzero;
                z.m_phi = c.m_zeros[2];
                z.m_chi = c.m_chizero;
                z.m_bphiscan = r.m_sangles.m_bphiscan;
                double x, y, r1, r2;
                // Component 0's distance serves all components. It comes from the sample and not
                // from c, so no step changes it.
                const double d = p.m_samp->sc_ori(0, 0).dpix();
                if (geoVToXY(v, kWave, r.m_sangles, d, c.m_detpar, z, c.m_xtltrans, &x, &y, &r1,
                             &r2) != 0 ||
                    x == -9999.0)
                    return false;
                out3[0] = x;
                out3[1] = y;
                out3[2] = r1;
                return true;
            };
            double hkl[3];
            const double* qs[3] = {pc.m_qvec0, pc.m_qvec1, pc.m_qvec2};
            for (int e = 0; e < 3; ++e) {
                hkl[e] = r.m_int_indices(e);
                for (int iq = 0; iq < pc.m_nqvec; ++iq)
                    hkl[e] += r.m_int_indices(3 + iq) * qs[iq][e];
            }
            double p0v[3] = {0.0, 0.0, 0.0};
            if (!predictAt(pc, hkl, p0v)) continue;
            // The residual is taken in the angle that was scanned and then wrapped, so 179.9
            // against -179.9 counts as -0.2 and not as 359.8.
            const double scan = r.m_sangles.m_bphiscan ? r.m_sangles.m_phi : r.m_sangles.m_omega;
            const double res[3] = {r.m_x - p0v[0], r.m_y - p0v[1], wrapDeg(scan - p0v[2])};
            const double w[3] = {r.m_wx, r.m_wy, r.m_wz};
            // Column c takes the places 3c to 3c + 2, for x, y and scan angle. The array belongs
            // to one reflection, so nothing of it reaches the totals if a later parameter fails.
            std::vector<double> g(static_cast<size_t>(3 * n), 0.0);
            bool ok = true;
            for (int k = 0; k < pc.nParams() && ok; ++k) {
                double inc = kIncs[k];
                double p1[3] = {0.0, 0.0, 0.0};
                auto perturbed = [&](double step) {
                    ZentaLSComponentPar c = pc;
                    double h2[3] = {hkl[0], hkl[1], hkl[2]};
                    if (k < 20) {
                        c.param(k) += step;
                    } else {
                        // k = 24, for instance, gives e = 1 and iq = 1, the second element of the
                        // second Q-vector. Its step moves index e by the satellite index times the
                        // step, so a main reflection does not move at all.
                        const int e = (k - 20) % 3, iq = (k - 20) / 3;
                        h2[e] += r.m_int_indices(3 + iq) * step;
                    }
                    return predictAt(c, h2, p1);
                };
                bool okp = perturbed(inc);
                // A shift below 1e-5 of the step in just one of the three directions is enough for
                // the retry; for a step of 0.25 the bound is 2.5e-6. inc itself grows, so the
                // quotient below divides by the step really taken. The condition k >= 9 takes in
                // the Q-vector elements too.
                if (okp && k >= 9) {
                    const double t = 0.00001 * inc;
                    if (std::fabs(p1[0] - p0v[0]) < t || std::fabs(p1[1] - p0v[1]) < t ||
                        std::fabs(wrapDeg(p1[2] - p0v[2])) < t) {
                        inc *= 5.0;
                        okp = perturbed(inc);
                    }
                }
                const double d[3] = {p1[0] - p0v[0], p1[1] - p0v[1], wrapDeg(p1[2] - p0v[2])};
                // One failed or too large step drops the whole reflection. The check comes before
                // the column is looked up, so a parameter that has no column can drop it as well.
                if (!okp || std::fabs(d[0]) >= limit || std::fabs(d[1]) >= limit ||
                    std::fabs(d[2]) >= 10.0) {
                    ok = false;
                    break;
                }
                const int col = p.m_map_LS[j](k);
                if (col < 0) continue;
                // Adds rather than assigns, because several parameters may map to one column,
                // whose derivative is then the sum of theirs.
                for (int a = 0; a < 3; ++a) g[static_cast<size_t>(3 * col + a)] += d[a] / inc;
            }
            if (!ok) continue;
            ++out.used;
            // res is observed minus calculated while g is the derivative of the calculated value,
            // so J'Wr below needs no change of sign.
            for (int a = 0; a < 3; ++a) out.f += w[a] * res[a] * res[a];
            for (int i = 0; i < n; ++i) {
                for (int a = 0; a < 3; ++a)
                    out.b[static_cast<size_t>(i)] +=
                        w[a] * res[a] * g[static_cast<size_t>(3 * i + a)];
                for (int k = 0; k < n; ++k)
                    for (int a = 0; a < 3; ++a)
                        out.m[static_cast<size_t>(i * n + k)] += w[a] *
                                                                 g[static_cast<size_t>(3 * i + a)] *
                                                                 g[static_cast<size_t>(3 * k + a)];
            }
        }
    }
    (void)u;
    return out;
}

}  // namespace zentalstest
