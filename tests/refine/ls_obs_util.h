// Test helpers of the refinement tests: sample models of several samples and components, and
// observed spots made with the project's prediction from a known model.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "crystal/samp_lib.h"
#include "geometry/geo_lib.h"
#include "geometry/sang_lib.h"
#include "refine/zentals.h"

namespace lsobs {

constexpr double kWave = 0.71073;
const double kTriclinic[6] = {7.0, 8.0, 9.0, 80.0, 85.0, 95.0};
// One scan axis leaves the goniometer zeros degenerate with the Euler angles.
constexpr int kZerosHeld = 0x100;

// comps[s] components in sample s, numbered through the file in order; component j of
// sample s turned by 10 j + 5 s degrees in omega; detector corrections, zeros and
// translations set; no wavelength uncertainty.
inline SampCompound model(const std::vector<int>& comps, int crysys = 1, int mask = kZerosHeld,
                          const double* cell = kTriclinic) {
    SampCompound s;
    s.m_nSamples = static_cast<int>(comps.size());
    xrayc::DVector c(6, 0);
    for (int i = 0; i < 6; ++i) c(i) = cell[i];
    const double det[6] = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
    const double zeros[4] = {0.0, 0.5, 0.0, -0.25};
    const double trans[3] = {0.5, -0.5, 1.0};
    int f = 0;
    for (int is = 0; is < s.m_nSamples; ++is) {
        const int n = comps[static_cast<size_t>(is)];
        s.s_nComponents(is, n);
        s.s_iCrysys(is, crysys);
        s.s_iMask(is, mask);
        s.s_iPointgp(is, 1);  // Laue class -1
        for (int j = 0; j < n; ++j, ++f) {
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            geoABuild(c, 20.0 + 10.0 * j + 5.0 * is, 40.0, 60.0, &ort);
            Orientation* o = s.sc_pori(is, j);
            o->setMatrix(ort);
            o->setDetPar(det);
            o->setZeros(zeros);
            o->setTrans(trans);
            o->m_wavel.set("Mo", kWave, kWave, kWave, 0.5, 0.0, 0.0, 0.0);
            o->setDistPix(500.0);
            s.sc_nInFile(is, j, f);
            s.sc_bHasOrientation(is, j, true);
            s.s_iCompMap(is, j, f + 1);
            s.m_iMap(f) = is + 1;
            s.m_iComp(f) = j + 1;
        }
    }
    s.m_nTotalComponents = f;
    return s;
}

// The start of a refinement: every component's cell off by 1 %, Euler angles by 0.5 degrees,
// beam by 2 pixels and distance by 5, all times scale.
inline SampCompound perturbed(const SampCompound& truth, const double* cell = kTriclinic,
                              double scale = 1.0) {
    SampCompound start = truth;
    for (int is = 0; is < start.nSamples(); ++is)
        for (int j = 0; j < start.s_nComponents(is); ++j) {
            xrayc::DVector c(6, 0);
            for (int i = 0; i < 6; ++i) c(i) = cell[i] * (1.0 + (i % 2 ? -0.01 : 0.01) * scale);
            xrayc::XCMatrix<double> ort(3, 3, 0, 0);
            const double e = 0.5 * scale;
            geoABuild(c, 20.0 + e + 10.0 * j + 5.0 * is, 40.0 - e, 60.0 + e, &ort);
            Orientation* o = start.sc_pori(is, j);
            o->setMatrix(ort);
            o->detpar().az(0) += 2.0 * scale;
            o->detpar().az(1) -= 2.0 * scale;
            o->detpar().az(2) += 5.0 * scale;
        }
    return start;
}

// One observed spot as the strong-spot file and the queues carry it.
struct Obs {
    float hkl[3];
    int ind[6];
    SangAngles sang;
    float x, y, wx, wy, wz;
};

inline double wrapDeg(double d) {
    while (d > 180.0) d -= 360.0;
    while (d <= -180.0) d += 360.0;
    return d;
}

// The omega-scan spot of hkl of component j of sample is, moved off its prediction by (ex, ey,
// ez); false when it misses the detector.
inline bool observe(const SampCompound& s, int is, int j, int h, int k, int l, double phi,
                    double ex, double ey, double ez, Obs* r) {
    const Orientation& o = s.sc_ori(is, j);
    const double hkl[3] = {double(h), double(k), double(l)};
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = o.m_ort.az(i) * hkl[0] + o.m_ort.az(i + 3) * hkl[1] + o.m_ort.az(i + 6) * hkl[2];
    SangAngles a{};
    a.m_2theta = 15.0;
    a.m_phi = phi;
    a.m_chi = 50.0;
    SangAngles z{};
    z.m_2theta = o.czeros()[0];
    z.m_omega = o.czeros()[1];
    z.m_phi = o.czeros()[2];
    z.m_chi = o.czeros()[3];
    double x, y, r1, r2;
    if (geoVToXY(v, kWave, a, o.dpix(), o.cdetpar(), z, o.cxtltrans(), &x, &y, &r1, &r2) != 0)
        return false;
    if (std::fabs(x) > 300.0 || std::fabs(y) > 300.0) return false;
    *r = Obs{};
    for (int e = 0; e < 3; ++e) r->hkl[e] = static_cast<float>(hkl[e]);
    r->ind[0] = h;
    r->ind[1] = k;
    r->ind[2] = l;
    a.m_omega = r1 + ez;
    for (int e = 0; e < 4; ++e)
        r->sang.m_angs[e] = static_cast<float>(e == 0   ? a.m_2theta
                                               : e == 1 ? a.m_omega
                                               : e == 2 ? a.m_phi
                                                        : a.m_chi);
    r->sang.m_2theta = a.m_2theta;
    r->sang.m_omega = static_cast<float>(a.m_omega);
    r->sang.m_phi = a.m_phi;
    r->sang.m_chi = a.m_chi;
    r->x = static_cast<float>(x + ex);
    r->y = static_cast<float>(y + ey);
    return true;
}

// Spots of component j of sample is over four phi settings with |h|, |k|, |l| <= hmax; sxy
// and sz the Gaussian noise (weights 1 / sigma^2, or 100 and 2500 without noise). With a
// start model only spots whose crossing the start predicts within 2 degrees are kept: the
// others would be taken at the other crossing.
inline std::vector<Obs> observeMany(const SampCompound& truth, int is, int j, int hmax, double sxy,
                                    double sz, unsigned seed, const SampCompound* start = nullptr) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<Obs> out;
    for (double phi : {0.0, 90.0, 180.0, 270.0})
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -hmax; k <= hmax; ++k)
                for (int l = -hmax; l <= hmax; ++l) {
                    if (h == 0 && k == 0 && l == 0) continue;
                    Obs r, r0;
                    const double ex = sxy * g(rng), ey = sxy * g(rng), ez = sz * g(rng);
                    if (!observe(truth, is, j, h, k, l, phi, ex, ey, ez, &r)) continue;
                    if (start != nullptr &&
                        (!observe(*start, is, j, h, k, l, phi, 0.0, 0.0, 0.0, &r0) ||
                         std::fabs(wrapDeg(r0.sang.m_omega - r.sang.m_omega)) > 2.0))
                        continue;
                    r.wx = r.wy = static_cast<float>(sxy > 0 ? 1.0 / (sxy * sxy) : 100.0);
                    r.wz = static_cast<float>(sz > 0 ? 1.0 / (sz * sz) : 2500.0);
                    out.push_back(r);
                }
    return out;
}

// Appends the spots to the queue of file component f (from 0).
inline void queue(int f, const std::vector<Obs>& obs) {
    xrayc::FVector hkl(3, 0);
    xrayc::IVector ind(6, 0);
    for (const Obs& o : obs) {
        for (int e = 0; e < 3; ++e) hkl(e) = o.hkl[e];
        for (int e = 0; e < 6; ++e) ind(e) = o.ind[e];
        zentaLSPutRefl(f, hkl, o.sang, CoordXYGeo(o.x, o.y), o.wx, o.wy, o.wz, 0.0f, ind);
    }
}

}  // namespace lsobs
