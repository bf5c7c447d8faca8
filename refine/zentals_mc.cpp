// Monte-Carlo estimate of the systematic share of the cell standard deviations. It refines its
// simulations with the queues, the problem and the objective of the files below it; the
// refinement of a sample (zentals_sample.cpp) calls it, never the other way round. It writes the
// Monte-Carlo settings and the last draw of the module's state record, and saves and restores
// the record's queues around a series.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "refine/zentals_internal.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/mth_quad.h"
#include "xrayc/thr_lib.h"

using zentalsi::ZentaLSState;
using zentalsi::zentaLSState;

void zentalsSetMonteCarlo(int nsimulations, int iseed, const double& machine_mic,
                          const double& spatial_mic, int iverbosity, int ireflim,
                          bool bUseSimESDs) {
    ZentaLSMonteCarloPar& mc = zentaLSState().mMonteCarloPar;
    mc.nsimulations(nsimulations);
    mc.iseed(iseed);
    mc.machine_mic(machine_mic);
    mc.spatial_mic(spatial_mic);
    mc.iverbosity(iverbosity);
    mc.ireflim(ireflim);
    mc.useSimESDs(bUseSimESDs);
}

void zentalsReplaceESDsWithMonteCarlo(int iSample, const ZentaLSSimResults& results_sim,
                                      SampCompound* samp) {
    if (samp == nullptr || results_sim.m_sim.empty()) return;
    if (iSample < 0 || iSample >= std::min(samp->nSamples(), SAMP_MAXSAMPLES)) return;
    const ZentaLSSingleSimulation& all = results_sim.overall();
    const ZentaLSMonteCarloPar& mc = zentaLSState().mMonteCarloPar;
    const int ncomp =
        std::clamp(samp->s_nComponents(iSample), 0, static_cast<int>(all.m_compsim.size()));
    for (int c = 0; c < ncomp; ++c) {
        // a single-cell refinement keeps its one cell in the first entry
        const ZentaLSCompSingleSimulation& e =
            all.m_compsim[static_cast<size_t>(all.m_ilstype == ALL_SINGLE_CELL ? 0 : c)];
        samp->sc_setCellESD(iSample, c, e.m_cellesdall);
        samp->sc_setVolESD(iSample, c, e.m_volesdall);
        samp->sc_setMC(iSample, c, true, mc.nsimulations(),
                       all.m_compsim[static_cast<size_t>(c)].m_nrefl_decimated, mc.machine_mic(),
                       mc.spatial_mic());
    }
}

// ---------------------------------------------------------------- error model

namespace {

constexpr double kDeg = 57.29577951308232;  // degrees per radian
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2over3 = 0.8164965809277261;
constexpr double kSqrt1over6 = 0.40824829046386296;
// Kept as found: a hair below one half.
constexpr double kEulerHalf = 0.4999999999999999;
// The frame's width spans this much of the Bessel functions' argument (times the radial order).
constexpr double kFieldScale = 3.3983787115825166;

// Circular-harmonic normalisation by key 100 m + 10 n + (1 cosine, 0 sine).
struct HarmonicNorm {
    int key;
    double factor;
};
constexpr HarmonicNorm kHarmonicNorm[] = {
    {100, 2.457353}, {101, 2.457353}, {200, 1.001165}, {201, 1.001165},
    {210, 4.311203}, {211, 4.311203}, {220, 3.877089}, {221, 4.687458},
};

double sind(double deg) {
    return std::sin(deg / kDeg);
}

double uniform() {
    return xrayc::mthRandomUniform(0);
}
double normal() {
    return xrayc::mthRandomNormal(0);
}

// Seed of the generators: 0 takes -1, -1 the second of the day (never 0, which would not
// re-seed).
int seedOf(int iSeed) {
    if (iSeed == 0) return -1;
    if (iSeed != -1) return iSeed;
    const long t = static_cast<long>(std::time(nullptr) % 86400);
    return t == 0 ? 86400 : static_cast<int>(t);
}

// Predicted x, y and scan angle of reflection r with the orientation matrix ort (column by
// column) and the component's detector corrections det; false when it cannot be predicted.
bool predictRefl(const double* ort, const double* det, const ZentaLSComponentPar& pj,
                 const ZentaLSRefl& r, double wave, double dpix, double* out) {
    const double h[3] = {r.m_indices(0), r.m_indices(1), r.m_indices(2)};
    double v[3];
    for (int i = 0; i < 3; ++i) v[i] = ort[i] * h[0] + ort[i + 3] * h[1] + ort[i + 6] * h[2];
    double x = 0.0, y = 0.0, rot1 = 0.0, rot2 = 0.0;
    const int ier = geoVToXY(v, wave, r.m_sangles, dpix, det, pj.zeros(r.m_sangles.m_bphiscan),
                             pj.m_xtltrans, &x, &y, &rot1, &rot2);
    if (ier != 0 || x == -9999.0 || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(rot1))
        return false;
    out[0] = x;
    out[1] = y;
    out[2] = rot1;
    return true;
}

}  // namespace

AccumPerturbationStats& AccumPerturbationStats::operator+=(const AccumPerturbationStats& o) {
    rmsXMachine += o.rmsXMachine;
    rmsYMachine += o.rmsYMachine;
    rmsRMachine += o.rmsRMachine;
    rmsXSpatial += o.rmsXSpatial;
    rmsYSpatial += o.rmsYSpatial;
    rmsXOverall += o.rmsXOverall;
    rmsYOverall += o.rmsYOverall;
    nMachine += o.nMachine;
    nSpatial += o.nSpatial;
    nOverall += o.nOverall;
    return *this;
}

const ZentaLSMonteCarloDraw& zentaLSMonteCarloLastDraw() {
    return zentaLSState().mcDraw;
}

// For small r the standard library sums the power series, whose factor it takes from lgamma;
// lgamma also sets the process-wide signgam, which simulations on several threads would race
// on. The series is summed here as the library sums it, with lgamma_r, which gives the same
// value and keeps the sign to itself: no lock, and every value the library's own.
double zentaLSBesselJ(double nu, double r) {
    if (!(nu >= 0 && r >= 0) || !(r * r < 10.0 * (nu + 1.0))) return std::cyl_bessel_j(nu, r);
    if (r == 0.0) return nu == 0.0 ? 1.0 : 0.0;
    const double x2 = r / 2.0;
    double fact = nu * std::log(x2);
    int sign = 0;
    fact -= ::lgamma_r(nu + 1.0, &sign);
    fact = std::exp(fact);
    const double xx4 = -1.0 * x2 * x2;
    double jn = 1.0, term = 1.0;
    for (unsigned i = 1; i < 200; ++i) {
        term *= xx4 / (static_cast<double>(i) * (nu + static_cast<double>(i)));
        jn += term;
        if (std::abs(term / jn) < std::numeric_limits<double>::epsilon()) break;
    }
    return fact * jn;
}

void zentaLSMonteCarloSpatial(double fPixels, double x, double y, int m, int n, bool bCos,
                              int nrows, int ncols, double* dx, double* dy) {
    *dx = *dy = 0.0;
    if (nrows <= 0 || ncols <= 0) return;
    const double s = std::max(m, 1);
    const double X = x * s * kFieldScale / ncols;
    const double Y = y * s * kFieldScale / nrows;
    const double r = std::sqrt(X * X + Y * Y);
    const double ct = r > 0.0 ? X / r : 0.0;
    const double st = r > 0.0 ? Y / r : 0.0;
    double mag = 0.0;
    if (n == 0) {
        mag = fPixels * (1.0 - zentaLSBesselJ(0.0, r));
    } else {
        double ang = 0.0;
        if (n == 1)
            ang = bCos ? ct : st;
        else if (n == 2)
            ang = bCos ? 2.0 * ct * ct - 1.0 : 2.0 * st * ct;
        else {
            const double t = std::atan2(st, ct);
            ang = bCos ? std::cos(n * t) : std::sin(n * t);
        }
        mag = fPixels * zentaLSBesselJ(static_cast<double>(std::abs(n)), r) * ang;
    }
    *dx = ct * mag;
    *dy = st * mag;
}

namespace {

// What one simulation draws from the generators, in their order: the error model and the
// shifts of the refinement's starting point per component.
struct SimDraw {
    ZentaLSMonteCarloDraw d;
    double startDet[8][6] = {};
    double startEuler[8][3] = {};
};

// Draws simulation iSim (the module's state keeps the draw); the generators are seeded on
// simulation 0.
void drawSimulation(double dMachineP, double dSpatialP, const float& pixpercm, int iSim, int iSeed,
                    const ZentaLSPar& LSPar, PINT_PUTWARNFUNC PUTWARN, SimDraw* out) {
    const SampCompound& samp = *LSPar.m_samp;
    const double dpix0 = samp.sc_ori(0, 0).dpix();
    ZentaLSMonteCarloDraw& d = zentaLSState().mcDraw;
    if (iSim == 0) {
        const int seed = seedOf(iSeed);
        xrayc::mthRandomNormal(seed);
        xrayc::mthRandomUniform(seed);
        d.degPerPixAtDetector = std::atan(1.0 / dpix0) * kDeg;
        d.degPerPixAtSource = std::atan(0.125 / pixpercm) * kDeg;
    }
    for (auto& p : d.detPhase)
        for (double& a : p) a = 360.0 * uniform();
    for (auto& p : d.eulerPhase) {
        p[0] = 0.0;
        for (int a = 1; a < 4; ++a) p[a] = 360.0 * uniform();
    }

    d.spatialAmplitude = dSpatialP * normal();
    d.harmonicM[0] = 1;
    d.harmonicN[0] = 0;
    d.harmonicCos[0] = true;
    d.harmonicM[1] = 2;
    d.harmonicN[1] = uniform() < 0.5 ? 1 : 2;
    d.harmonicCos[1] = uniform() >= 0.5;
    for (int h = 0; h < 2; ++h) {
        const int key = 100 * d.harmonicM[h] + 10 * d.harmonicN[h] + (d.harmonicCos[h] ? 1 : 0);
        d.harmonicFactor[h] = 1.0;
        bool found = false;
        for (const auto& e : kHarmonicNorm)
            if (e.key == key) {
                d.harmonicFactor[h] = e.factor;
                found = true;
            }
        if (!found) {
            char buf[128];
            std::snprintf(buf, sizeof buf,
                          "Error in normalization of circular harmonic %d %d %d:  1.0 will be used",
                          d.harmonicM[h], d.harmonicN[h], d.harmonicCos[h] ? 1 : 0);
            PUTWARN(2, true, buf);
        }
    }

    const int j0 = LSPar.m_icomponent, j1 = LSPar.m_icomponent + LSPar.m_ncomponents;
    for (int j = j0; j < j1 && j < 8; ++j) {
        for (int i = 0; i < 6; ++i)
            d.detSize[j][i] = dMachineP * (i < 3 ? 1.0 : d.degPerPixAtDetector) * normal() * kSqrt2;
        for (int i = 0; i < 3; ++i)
            d.eulerSize[j][i] = dMachineP * d.degPerPixAtSource * normal() * kSqrt2;
        const int q = samp.sc_nInFile(LSPar.m_isample, j);
        if (q < 0 || q >= ZENTALS_NQUEUES) continue;
        for (int i = 0; i < 6; ++i)
            out->startDet[j][i] = dMachineP * normal() * (i < 3 ? 1.0 : d.degPerPixAtDetector);
        for (int i = 0; i < 3; ++i)
            out->startEuler[j][i] = dMachineP * d.degPerPixAtSource * normal();
    }
    out->d = d;
}

// The terms of the model errors that depend on a reflection's setting but not on where it is
// predicted, made again only when the setting changes: within a run only the scan angle moves,
// and it is not among them (the angle called fixed here is the one the scan leaves).
struct SettingTerms {
    double fixed = 0, chi = 0, ttheta = 0;
    bool made = false;
    double euler[3] = {}, det[6] = {};

    void refresh(const ZentaLSMonteCarloDraw& d, const SangAngles& a) {
        const double f = a.m_bphiscan ? a.m_omega : a.m_phi;
        if (made && xrayc::fpSameBits(f, fixed) && xrayc::fpSameBits(a.m_chi, chi) &&
            xrayc::fpSameBits(a.m_2theta, ttheta))
            return;
        for (int i = 0; i < 3; ++i) {
            const double* P = d.eulerPhase[i];
            euler[i] = kEulerHalf * (sind(2.0 * (P[2] + f)) + sind(2.0 * (a.m_chi + P[3])));
        }
        for (int i = 0; i < 6; ++i) {
            const double* P = d.detPhase[i];
            det[i] = kSqrt1over6 * (sind(2.0 * (P[0] + a.m_2theta)) + sind(2.0 * (P[2] + f)) +
                                    sind(2.0 * (P[3] + a.m_chi)));
        }
        fixed = f;
        chi = a.m_chi;
        ttheta = a.m_2theta;
        made = true;
    }
};

// Applies a drawn simulation to the queues q (ZENTALS_NQUEUES of them) and to the starting point
// of LSPar.
void applySimulation(const SimDraw& s, const ZentaLSUserStuff& user, ZentaLSPar* LSPar,
                     ZentaLSReflQueue* queues, AccumPerturbationStats* stats) {
    *stats = AccumPerturbationStats();
    const SampCompound& samp = *LSPar->m_samp;
    const Orientation& first = samp.sc_ori(0, 0);
    const double wave = first.wave();
    const double dpix0 = first.dpix();
    const ZentaLSMonteCarloDraw& d = s.d;
    const int nrows = user.m_frameRows, ncols = user.m_frameCols;
    const int j0 = LSPar->m_icomponent, j1 = LSPar->m_icomponent + LSPar->m_ncomponents;
    for (int j = j0; j < j1 && j < 8; ++j) {
        ZentaLSComponentPar& pj = LSPar->m_parComponent[j];
        xrayc::XCMatrix<double> ort(3, 3, 0, 0), ort2(3, 3, 0, 0);
        zentaLSOrtFromParams(pj.m_cell, pj.m_euler, &ort);
        const double* detSize = d.detSize[j];
        const double* eulerSize = d.eulerSize[j];

        const int q = samp.sc_nInFile(LSPar->m_isample, j);
        if (q < 0 || q >= ZENTALS_NQUEUES) continue;
        SettingTerms setting;
        for (ZentaLSRefl& r : queues[q]) {
            if (r.m_indices.size() < 3) continue;
            const double dpix = r.m_dnominal > 0.0f ? r.m_dnominal : dpix0;
            double p0[3], p1[3];
            if (!predictRefl(ort.data(), pj.m_detpar, pj, r, wave, dpix, p0)) continue;
            const SangAngles& a = r.m_sangles;
            const double rot = p0[2];
            setting.refresh(d, a);
            double euler[3], det[6];
            for (int i = 0; i < 3; ++i) {
                const double* P = d.eulerPhase[i];
                euler[i] = pj.m_euler[i] + (sind(2.0 * (rot + P[1])) + setting.euler[i]) *
                                               eulerSize[i] * kSqrt2over3;
            }
            for (int i = 0; i < 6; ++i) {
                const double* P = d.detPhase[i];
                det[i] = pj.m_detpar[i] +
                         (sind(2.0 * (P[1] + rot)) + setting.det[i]) * detSize[i] * kSqrt2over3;
            }
            zentaLSOrtFromParams(pj.m_cell, euler, &ort2);
            // an observation the perturbed model cannot place keeps its position
            if (!predictRefl(ort2.data(), det, pj, r, wave, dpix, p1)) continue;
            const double dx = p1[0] - p0[0], dy = p1[1] - p0[1];
            const double dr = xrayc::fpFold180(p1[2] - p0[2]);
            ++stats->nMachine;
            stats->rmsXMachine += dx * dx;
            stats->rmsYMachine += dy * dy;
            stats->rmsRMachine += dr * dr;
            r.m_x = static_cast<float>(r.m_x + dx);
            r.m_y = static_cast<float>(r.m_y + dy);
            if (a.m_bphiscan)
                r.m_sangles.m_phi += dr;
            else
                r.m_sangles.m_omega += dr;

            double sx = 0.0, sy = 0.0;
            for (int h = 0; h < 2; ++h) {
                double hx, hy;
                zentaLSMonteCarloSpatial(d.spatialAmplitude, r.m_x, r.m_y, d.harmonicM[h],
                                         d.harmonicN[h], d.harmonicCos[h], nrows, ncols, &hx, &hy);
                sx += d.harmonicFactor[h] * hx;
                sy += d.harmonicFactor[h] * hy;
            }
            ++stats->nSpatial;
            ++stats->nOverall;
            stats->rmsXSpatial += sx * sx;
            stats->rmsYSpatial += sy * sy;
            stats->rmsXOverall += (dx + sx) * (dx + sx);
            stats->rmsYOverall += (dy + sy) * (dy + sy);
            r.m_x = static_cast<float>(r.m_x + sx);
            r.m_y = static_cast<float>(r.m_y + sy);
        }

        // the simulated refinement starts off its target
        for (int i = 0; i < 6; ++i) pj.m_detpar[i] += s.startDet[j][i];
        for (int i = 0; i < 3; ++i) pj.m_euler[i] += s.startEuler[j][i];
    }
}

}  // namespace

void zentaLSMonteCarloPerturbData(double dMachineP, double dSpatialP, const float& pixpercm,
                                  int iSim, int /*nSimulations*/, int iSeed, ZentaLSPar* LSPar,
                                  const ZentaLSUserStuff& user, AccumPerturbationStats* stats,
                                  PINT_PUTWARNFUNC PUTWARN) {
    SimDraw s;
    drawSimulation(dMachineP, dSpatialP, pixpercm, iSim, iSeed, *LSPar, PUTWARN, &s);
    applySimulation(s, user, LSPar, zentaLSState().mQueue, stats);
}

// ---------------------------------------------------------------- simulations

namespace {

constexpr int kKeepM = 100;    // thinning keeps N of every kKeepM reflections
constexpr int kKeepMin = 100;  // and never fewer than this per component
constexpr int kBarWidth = 32;
const char* const kBarLabel = "|<-Simulation Progress";

// S.C(F); a single cell of all components reads S.0(0).
std::string cellLabel(int isamp, int c, int f, bool single) {
    std::string s = xrayc::strPrintf("%d.%d(%d)", isamp + 1, c + 1, f);
    if (single && s.size() > 4) s[2] = s[4] = '0';
    return s;
}

std::string simLine(const char* head, const float* cell, float vol, const float* det) {
    return std::string(head) +
           xrayc::strPrintf("%10.5f%10.5f%10.5f%9.4f%9.4f%9.4f%12.2f%8.4f%8.4f%8.4f%8.4f%8.4f%8.4f",
                            cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], vol, det[0],
                            det[1], det[2], det[3], det[4], det[5]);
}

const char* const kSimColumns =
    "          A         B         C    Alpha     Beta    Gamma         Vol   X-Cen   Y-Cen    "
    "Dist   Pitch    Roll     Yaw";

// The bar after `done` of `total` simulations; blanks over the whole line after the last.
std::string progressBar(int done, int total) {
    if (done >= total) return std::string(kBarWidth + 22, ' ') + "\r";
    int w = total, f = done;
    if (total > kBarWidth) {
        w = kBarWidth;
        f = static_cast<int>(std::lround(static_cast<double>(done) * kBarWidth / total));
    }
    std::string bar(static_cast<size_t>(w), ' ');
    std::fill(bar.begin(), bar.begin() + std::clamp(f, 0, w), '*');
    return bar + kBarLabel + "\r";
}

// Brings the working queues back as they were before the simulations, whatever happens.
class QueueGuard {
  public:
    QueueGuard() : m_state(zentaLSState()), m_base(m_state.mQueueStack.size()) {}
    ~QueueGuard() { restore(); }
    QueueGuard(const QueueGuard&) = delete;
    QueueGuard& operator=(const QueueGuard&) = delete;
    void save() {
        zentaLSSaveQueue(m_state.mQueue);
        m_saved = true;
    }
    void restore() {
        if (!m_saved) return;
        for (int c = 0; c < ZENTALS_NQUEUES; ++c)
            m_state.mQueue[c] = std::move(m_state.mQueueStack[m_base + static_cast<size_t>(c)]);
        m_state.mQueueStack.resize(m_base);  // the thinned copies go too
        m_saved = false;
    }

  private:
    ZentaLSState& m_state;
    size_t m_base;
    bool m_saved = false;
};

double rms(double sum, int n) {
    return std::sqrt(sum / std::max(n, 1));
}

void setRms(const AccumPerturbationStats& a, double micPerPix, ZentaLSSingleSimulation* s) {
    s->m_rms_xmod_p = static_cast<float>(rms(a.rmsXMachine, a.nMachine));
    s->m_rms_ymod_p = static_cast<float>(rms(a.rmsYMachine, a.nMachine));
    s->m_rms_zmod_d = static_cast<float>(rms(a.rmsRMachine, a.nMachine));
    s->m_rms_xspa_p = static_cast<float>(rms(a.rmsXSpatial, a.nSpatial));
    s->m_rms_yspa_p = static_cast<float>(rms(a.rmsYSpatial, a.nSpatial));
    s->m_rms_xall_p = static_cast<float>(rms(a.rmsXOverall, a.nOverall));
    s->m_rms_yall_p = static_cast<float>(rms(a.rmsYOverall, a.nOverall));
    const auto u = [&](float p) { return static_cast<float>(p * micPerPix); };
    s->m_rms_xmod_u = u(s->m_rms_xmod_p);
    s->m_rms_ymod_u = u(s->m_rms_ymod_p);
    s->m_rms_xspa_u = u(s->m_rms_xspa_p);
    s->m_rms_yspa_u = u(s->m_rms_yspa_p);
    s->m_rms_xall_u = u(s->m_rms_xall_p);
    s->m_rms_yall_u = u(s->m_rms_yall_p);
}

// One simulation: its draw, its refinement and what came of it.
struct SimRun {
    SimRun(const ZentaLSPar& p, const ZentaLSUserStuff& u) : par(p), user(u) {}
    SimDraw draw;
    ZentaLSPar par;
    ZentaLSUserStuff user;
    AccumPerturbationStats stats;
    int ier = 0, kount = 0, nfiltered = 0;
    std::exception_ptr error;
};

// Perturbs the queues q with run's draw and refines from its perturbed start.
void refineSimulation(SimRun* run, ZentaLSReflQueue* q) {
    applySimulation(run->draw, run->user, &run->par, q, &run->stats);
    run->par.prime();
    std::string errstr;
    const ZentaLSSettings& set = zentaLSState().settings;
    run->ier =
        xrayc::mthLSMarqSVD(&run->par, static_cast<double>(set.mMarq), 0.00025, set.mLimit,
                            static_cast<double>(set.mSvdFilt), zentaLS_FG, &run->user, &run->kount,
                            &errstr, set.mSvdMin, &run->nfiltered, set.mScaledFilter);
    run->par.retrieve();
}

// Hands simulations to the calling thread's report in order, each as soon as it and every one
// before it are done. Only the calling thread reports: the link's messages and the listing stay
// on it. After a failed report nothing more is reported; the failure is kept for the caller.
class SimReporter {
  public:
    SimReporter(int n, const std::function<void(int)>& report)
        : m_done(static_cast<size_t>(n), 0), m_report(report) {}

    // Called by whichever thread finished simulation i.
    void finished(int i) {
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            m_done[static_cast<size_t>(i)] = 1;
        }
        m_ready.notify_one();
    }
    // Reports what is ready, without waiting.
    void reportReady() {
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(m_lock);
                if (m_next >= static_cast<int>(m_done.size()) ||
                    m_done[static_cast<size_t>(m_next)] == 0)
                    return;
            }
            reportNext();
        }
    }
    // Reports the rest, waiting for each in turn.
    void reportAll() {
        while (m_next < static_cast<int>(m_done.size())) {
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_ready.wait(hold, [&] { return m_done[static_cast<size_t>(m_next)] != 0; });
            }
            reportNext();
        }
    }
    std::exception_ptr failure() const { return m_failure; }

  private:
    void reportNext() {
        if (!m_failure) {
            try {
                m_report(m_next);
            } catch (...) {
                m_failure = std::current_exception();
            }
        }
        ++m_next;
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<char> m_done;  // guarded by m_lock
    int m_next = 0;            // the calling thread's own
    std::exception_ptr m_failure;
    const std::function<void(int)>& m_report;
};

// The simulations taken in turn by the computing threads, each on its own copy of the thinned
// queues (one copy per thread at a time); a thread with none left to take helps sum the
// evaluations of those still running, so that a long simulation started late holds up no one.
struct SimTasks {
    std::vector<std::unique_ptr<SimRun>>* runs = nullptr;
    SimReporter* reporter = nullptr;
    ZentaLSSumHelp* help = nullptr;
    std::atomic<int> next{0};
    std::atomic<int> left{0};  // simulations not finished

    // Refines simulations until none is left to take, then helps the others until all are done;
    // the calling thread reports between its own.
    static void work(SimTasks* t, bool calling) {
        const int n = static_cast<int>(t->runs->size());
        // this thread's queues, read anew for each of its simulations into the same records
        std::vector<ZentaLSReflQueue> q;
        for (int i = t->next.fetch_add(1); i < n; i = t->next.fetch_add(1)) {
            SimRun* run = (*t->runs)[static_cast<size_t>(i)].get();
            // nothing may leave a task: every failure stays with its simulation
            try {
                q.resize(ZENTALS_NQUEUES);
                zentaLSReadTopOfQueueStack(q.data());
                ZentaLSThreadQueues own(q.data());
                refineSimulation(run, q.data());
            } catch (...) {
                run->error = std::current_exception();
            }
            t->reporter->finished(i);
            if (t->left.fetch_sub(1) == 1) t->help->quit();
            if (calling) t->reporter->reportReady();
        }
        t->help->help();
    }
    static void entry(void* args) { work(static_cast<SimTasks*>(args), false); }
};

// Refines every simulation and reports each, in order, on the calling thread as it finishes:
// on the pool when there is one and nothing is written on the way (residual plots, debugging
// output), else one after the other on the working queues. A failed report (a simulation's
// failure raised again by report) is raised here once the pool is done.
void runSimulations(std::vector<std::unique_ptr<SimRun>>& runs,
                    const std::function<void(int)>& report) {
    const int n = static_cast<int>(runs.size());
    if (n == 0) return;
    // with fewer simulations than threads the others help from the start
    const int t = std::max(1, xrayc::thrGetComputingThreads());
    const bool quiet = runs[0]->user.m_ilsplots == 0 && xrayc::dbgGetLevel() < 20;
    if (t > 1 && quiet && xrayc::thrGetCurrentPoolThreadID() == 0) {
        SimReporter reporter(n, report);
        ZentaLSSumHelp help;
        SimTasks tasks;
        tasks.runs = &runs;
        tasks.reporter = &reporter;
        tasks.help = &help;
        tasks.left = n;
        for (int j = 1; j < t; ++j) xrayc::thrRunTaskInPool(j - 1, &SimTasks::entry, &tasks);
        SimTasks::work(&tasks, true);
        reporter.reportAll();
        xrayc::thrWaitForTasksInPool(0, t - 1);
        if (reporter.failure()) std::rethrow_exception(reporter.failure());
        return;
    }
    for (int i = 0; i < n; ++i) {
        SimRun& run = *runs[static_cast<size_t>(i)];
        try {
            ZentaLSReflQueue* const queues = zentaLSState().mQueue;
            zentaLSReadTopOfQueueStack(queues);
            refineSimulation(&run, queues);
        } catch (...) {
            run.error = std::current_exception();
        }
        // a failed simulation ends the series, as it ends the listing
        report(i);
    }
}

// One series of simulations: what its steps share.
struct MonteCarloRun {
    const ZentaLSMonteCarloPar& mcpar;
    const float& pixpercm;
    const ZentaLSPar& LSPar;
    const ZentaLSUserStuff& userStuff;
    const ZentaLSResults* results;
    ZentaLSSimResults* results_sim;
    PINT_PUTLINEFUNC PUTLINE;
    int nsim;
    int nComponents;
    int nCells;
    const SampCompound& samp;
    int is;  // the sample
    int j0;  // its first component in the problem
    bool single;
    int fileNo[8] = {};  // file component number of each component, from 1
    // error sizes in micrometres, pixels and degrees at the detector
    double redPix = 0.0, micPerPix = 0.0;
    double machineU = 0.0, machineP = 0.0, machineD = 0.0;
    double spatialU = 0.0, spatialP = 0.0, spatialD = 0.0;
    std::vector<std::unique_ptr<SimRun>> runs{};
    std::vector<AccumPerturbationStats> stats{};  // per simulation
    AccumPerturbationStats total{};               // over all of them
};

// One record per simulation and the overall record, all cleared.
void prepareResults(ZentaLSSimResults* results_sim, int nsim) {
    const size_t n = static_cast<size_t>(std::max(nsim, 0)) + 1;
    if (results_sim->m_sim.size() != n) results_sim->m_sim.resize(n);
    results_sim->clear();
}

void listMonteCarloHeading(const MonteCarloRun& mc) {
    const ZentaLSMonteCarloPar& mcpar = mc.mcpar;
    const PINT_PUTLINEFUNC PUTLINE = mc.PUTLINE;
    PUTLINE(
        "ESTIMATION OF UNCERTAINTIES IN THE UNIT-CELL PARAMETERS WITH SIMULATION OF SYSTEMATIC "
        "ERRORS");
    PUTLINE(xrayc::strPrintf("Number of simulations to be run: %d", mc.nsim));
    if (mcpar.iseed() == 0)
        PUTLINE("Default seed will be used for random-number generation");
    else if (mcpar.iseed() == -1)
        PUTLINE("Random-number generators will be seeded based on time-of-day");
    else
        PUTLINE(xrayc::strPrintf("Random-number generators will be seeded with value: %d",
                                 mcpar.iseed()));
    PUTLINE(xrayc::strPrintf("Verbosity level: %d", mcpar.iverbosity()));
    PUTLINE(xrayc::strPrintf("Vertical tilt of beam (deg):      %10.4f", sangGetTau()));
}

// Saves the working queues (guard brings them back), stacks a thinned copy of each, and lists
// and records what each component keeps.
void thinQueues(MonteCarloRun& mc, QueueGuard& guard) {
    const PINT_PUTLINEFUNC PUTLINE = mc.PUTLINE;
    ZentaLSSingleSimulation& all = mc.results_sim->overall();
    guard.save();
    xrayc::IVector keep(ZENTALS_NQUEUES, 0);
    zentaLSCloneSavedQueueDecimated(mc.mcpar.ireflim(), kKeepMin, kKeepM, &keep);
    const std::deque<ZentaLSReflQueue>& stack = zentaLSState().mQueueStack;
    const size_t S = stack.size();
    PUTLINE(
        xrayc::strPrintf("Upper limit on number of reflections per component in a simulation: %d",
                         mc.mcpar.ireflim()));
    PUTLINE(xrayc::strPrintf(
        "At least %d reflections per component will be kept (this number is hardwired)", kKeepMin));
    PUTLINE("");
    PUTLINE("Component    Keep_N      of_M     Reflections_Input      Reflections_Kept");
    int totIn = 0, totKept = 0;
    for (int k = 0; k < mc.nComponents; ++k) {
        const int f = mc.samp.sc_nInFile(mc.is, mc.j0 + k);
        mc.fileNo[k] = f + 1;
        ZentaLSCompSingleSimulation& e = all.m_compsim[static_cast<size_t>(k)];
        if (f >= 0 && f < ZENTALS_NQUEUES) {
            const size_t fi = static_cast<size_t>(f);
            e.m_ikeepN = keep(f);
            // the saved queues lie below their thinned copies on the stack
            e.m_nrefl_undecimated = static_cast<int>(stack[S - 16 + fi].size());
            e.m_nrefl_decimated = static_cast<int>(stack[S - 8 + fi].size());
        }
        e.m_ikeepM = kKeepM;
        totIn += e.m_nrefl_undecimated;
        totKept += e.m_nrefl_decimated;
        PUTLINE(xrayc::strPrintf("%9s%10d%10d%22d%22d",
                                 cellLabel(mc.is, mc.j0 + k, f + 1, false).c_str(), e.m_ikeepN,
                                 e.m_ikeepM, e.m_nrefl_undecimated, e.m_nrefl_decimated));
    }
    if (mc.nComponents > 1)
        PUTLINE(xrayc::strPrintf("%9s%20s%22d%22d", "      All", " ", totIn, totKept));
}

// The model and spatial error sizes, listed; the progress heading follows at verbosity 2 and up.
void errorSizes(MonteCarloRun& mc) {
    const PINT_PUTLINEFUNC PUTLINE = mc.PUTLINE;
    mc.redPix = xrayc::frmReducedToPix(mc.pixpercm);
    mc.micPerPix = 10000.0 / mc.redPix;
    const double degPerPixAtDetector = std::atan(1.0 / mc.samp.sc_ori(0, 0).dpix()) * kDeg;
    mc.machineU = mc.mcpar.machine_mic();
    mc.machineP = mc.machineU / mc.micPerPix;
    mc.machineD = mc.machineP * degPerPixAtDetector;
    mc.spatialU = mc.mcpar.spatial_mic();
    mc.spatialP = mc.spatialU / mc.micPerPix;
    mc.spatialD = mc.spatialP * degPerPixAtDetector;
    PUTLINE("");
    PUTLINE("Input Estimated Positional Errors:");
    PUTLINE("                           In Microns       In Pixels      In Degrees (at detector)");
    PUTLINE(xrayc::strPrintf("    Model/Machine    %16.3f%16.3f%16.3f", mc.machineU, mc.machineP,
                             mc.machineD));
    PUTLINE(xrayc::strPrintf("    Residual Spatial %16.3f%16.3f%16.3f", mc.spatialU, mc.spatialP,
                             mc.spatialD));
    if (mc.mcpar.iverbosity() > 1) {
        PUTLINE("");
        PUTLINE("Simulation Progress:");
        PUTLINE(std::string("  Comp") + kSimColumns);
    }
}

// The simulation parameters the overall record carries.
void overallSettings(const MonteCarloRun& mc) {
    ZentaLSSingleSimulation& all = mc.results_sim->overall();
    all.m_iseed = mc.mcpar.iseed();
    all.m_iverb = mc.mcpar.iverbosity();
    all.m_ireflim = mc.mcpar.ireflim();
    all.m_ilstype = mc.results[0].m_ilstype;
}

// Every simulation is drawn first, in order, so that each one's refinement depends only on its
// own draw: they may then run side by side on the pool. Each is reported as it finishes.
void drawAndRefine(MonteCarloRun& mc, PINT_PUTWARNFUNC PUTWARN,
                   const std::function<void(int)>& report) {
    mc.runs.reserve(static_cast<size_t>(mc.nsim));
    for (int iSim = 0; iSim < mc.nsim; ++iSim) {
        mc.runs.push_back(std::make_unique<SimRun>(mc.LSPar, mc.userStuff));
        drawSimulation(mc.machineP, mc.spatialP, mc.pixpercm, iSim, mc.mcpar.iseed(), mc.LSPar,
                       PUTWARN, &mc.runs.back()->draw);
    }
    runSimulations(mc.runs, report);
}

// Simulation iSim's figures (its failure, when it failed, is raised here); its perturbation
// statistics join the total.
void recordSimulation(MonteCarloRun& mc, int iSim) {
    SimRun& run = *mc.runs[static_cast<size_t>(iSim)];
    if (run.error) std::rethrow_exception(run.error);
    const ZentaLSPar& par = run.par;
    const ZentaLSUserStuff& user = run.user;
    mc.total += run.stats;
    mc.stats[static_cast<size_t>(iSim)] = run.stats;

    ZentaLSSingleSimulation& all = mc.results_sim->overall();
    ZentaLSSingleSimulation& s = mc.results_sim->sim(iSim);
    s.m_istatus = all.m_istatus = run.ier;
    s.m_ilstype = mc.results[0].m_ilstype;
    s.m_iseed = mc.mcpar.iseed();
    s.m_iverb = mc.mcpar.iverbosity();
    s.m_ireflim = mc.mcpar.ireflim();
    for (ZentaLSSingleSimulation* r : {&s, &all}) {
        r->m_err_mic = static_cast<float>(mc.machineU);
        r->m_err_pix = static_cast<float>(mc.machineP);
        r->m_err_deg = static_cast<float>(mc.machineD);
        r->m_spa_mic = static_cast<float>(mc.spatialU);
        r->m_spa_pix = static_cast<float>(mc.spatialP);
        r->m_spa_deg = static_cast<float>(mc.spatialD);
    }
    s.m_nrefl = mc.results[0].m_nrefl;
    s.m_ilskount = run.kount;
    s.m_nlsfiltered = run.nfiltered;
    s.m_fstart = static_cast<float>(user.m_fstart);
    s.m_ffinal = static_cast<float>(par.m_f);
    const int dof = std::max(1, user.m_nx + user.m_ny + user.m_nz - par.m_n);
    const double q = par.m_f / dof;
    s.m_gof = static_cast<float>(q > 0.0 ? std::sqrt(q) : 0.0);
}

// Simulation iSim's refined cells and detector corrections (centre signs reversed, distance in
// centimetres), each sent to the clients and, at verbosity 2 and up, listed.
void recordCells(const MonteCarloRun& mc, int iSim, const ZentaLSClientSenders& send) {
    const ZentaLSPar& par = mc.runs[static_cast<size_t>(iSim)]->par;
    const ZentaLSSingleSimulation& all = mc.results_sim->overall();
    ZentaLSSingleSimulation& s = mc.results_sim->sim(iSim);
    for (int k = 0; k < mc.nCells; ++k) {
        const ZentaLSComponentPar& pk = par.m_parComponent[mc.j0 + k];
        ZentaLSCompSingleSimulation& e = s.m_compsim[static_cast<size_t>(k)];
        const ZentaLSCompSingleSimulation& thin = all.m_compsim[static_cast<size_t>(k)];
        for (int p = 0; p < 6; ++p) e.m_cell[p] = static_cast<float>(pk.m_cell[p]);
        e.m_vol = static_cast<float>(geoVolume(pk.m_cell));
        for (int p = 0; p < 6; ++p) e.m_detpar[p] = static_cast<float>(pk.m_detpar[p]);
        e.m_detpar[0] = -e.m_detpar[0];
        e.m_detpar[1] = -e.m_detpar[1];
        e.m_detpar[2] = static_cast<float>(pk.m_detpar[2] / mc.redPix);
        e.m_ikeepN = thin.m_ikeepN;
        e.m_ikeepM = thin.m_ikeepM;
        e.m_nrefl_undecimated = thin.m_nrefl_undecimated;
        e.m_nrefl_decimated = thin.m_nrefl_decimated;
        if (send.simProgress != nullptr)
            send.simProgress(iSim + 1, mc.nsim, mc.is + 1, mc.samp.nSamples(), s);
        if (mc.mcpar.iverbosity() > 1) {
            const std::string head = xrayc::strPrintf(
                "%6s ", cellLabel(mc.is, mc.j0 + k, mc.fileNo[k], mc.single).c_str());
            mc.PUTLINE(simLine(head.c_str(), e.m_cell, e.m_vol, e.m_detpar));
        }
    }
}

// Standard deviation over the simulations of each cell constant, the volume and each detector
// correction, per cell.
void simulationDeviations(const MonteCarloRun& mc) {
    const int nsim = mc.nsim;
    for (int k = 0; k < mc.nCells; ++k) {
        ZentaLSCompSingleSimulation& o =
            mc.results_sim->overall().m_compsim[static_cast<size_t>(k)];
        double v[13][2] = {};  // per quantity: mean, then deviation
        auto value = [&](int iSim, int i) -> double {
            const ZentaLSCompSingleSimulation& e = mc.results_sim->sim_comp(iSim, k);
            return i < 6 ? e.m_cell[i] : i == 6 ? e.m_vol : e.m_detpar[i - 7];
        };
        for (int i = 0; i < 13; ++i) {
            for (int iSim = 0; iSim < nsim; ++iSim) v[i][0] += value(iSim, i);
            v[i][0] /= nsim;
            double ss = 0.0;
            for (int iSim = 0; iSim < nsim; ++iSim) {
                const double dv = value(iSim, i) - v[i][0];
                ss += dv * dv;
            }
            v[i][1] = nsim > 1 ? std::sqrt(ss / (nsim - 1)) : 0.0;
        }
        for (int p = 0; p < 6; ++p) o.m_cellesdsim[p] = static_cast<float>(v[p][1]);
        o.m_volesdsim = static_cast<float>(v[6][1]);
        for (int p = 0; p < 6; ++p) o.m_detparesdsim[p] = static_cast<float>(v[7 + p][1]);
    }
}

// RMS shifts of each simulation's perturbations and of all of them.
void rmsShifts(const MonteCarloRun& mc) {
    for (int iSim = 0; iSim < mc.nsim; ++iSim)
        setRms(mc.stats[static_cast<size_t>(iSim)], mc.micPerPix, &mc.results_sim->sim(iSim));
    setRms(mc.total, mc.micPerPix, &mc.results_sim->overall());
}

// Each cell's refinement ESDs and their combination with the simulations' deviations.
void combineDeviations(const MonteCarloRun& mc) {
    // a constant fixed by symmetry has no refinement ESD and gets no combined one
    const auto combine = [](float sim, float ls) {
        return ls > 0.0f ? std::sqrt(sim * sim + ls * ls) : 0.0f;
    };
    for (int k = 0; k < mc.nCells; ++k) {
        ZentaLSCompSingleSimulation& o =
            mc.results_sim->overall().m_compsim[static_cast<size_t>(k)];
        const ZentaLSResults& r = mc.results[k];
        for (int p = 0; p < 6; ++p) {
            o.m_cell[p] = r.m_cell[p];
            o.m_cellesd[p] = r.m_cellesdcor[p];
            o.m_cellesdall[p] = combine(o.m_cellesdsim[p], o.m_cellesd[p]);
        }
        o.m_vol = r.m_vol;
        o.m_volesd = r.m_volesdcor;
        o.m_volesdall = combine(o.m_volesdsim, o.m_volesd);
    }
}

}  // namespace

void zentaLSMonteCarlo(const ZentaLSMonteCarloPar& mcpar, const float& pixpercm,
                       const ZentaLSPar& LSPar, const ZentaLSUserStuff& userStuff,
                       ZentaLSResults* results, ZentaLSSimResults* results_sim,
                       PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    const int nsim = mcpar.nsimulations();
    prepareResults(results_sim, nsim);
    if (nsim < 1) return;
    const int nComponents = std::clamp(LSPar.m_ncomponents, 1, 8);
    MonteCarloRun mc{.mcpar = mcpar,
                     .pixpercm = pixpercm,
                     .LSPar = LSPar,
                     .userStuff = userStuff,
                     .results = results,
                     .results_sim = results_sim,
                     .PUTLINE = PUTLINE,
                     .nsim = nsim,
                     .nComponents = nComponents,
                     .nCells = LSPar.m_lstype == ALL_SEPARATE_CELLS ? nComponents : 1,
                     .samp = *LSPar.m_samp,
                     .is = LSPar.m_isample,
                     .j0 = LSPar.m_icomponent,
                     .single = LSPar.m_lstype == ALL_SINGLE_CELL};
    mc.stats.resize(static_cast<size_t>(nsim));

    listMonteCarloHeading(mc);
    QueueGuard guard;
    thinQueues(mc, guard);
    errorSizes(mc);
    const ZentaLSClientSenders& send = zentalsClientSenders();
    if (send.begSim != nullptr) send.begSim();
    overallSettings(mc);
    drawAndRefine(mc, PUTWARN, [&](int iSim) {
        recordSimulation(mc, iSim);
        recordCells(mc, iSim, send);
        if (mcpar.iverbosity() < 2) PUTSTR(progressBar(iSim + 1, nsim));
    });
    if (send.endSim != nullptr) send.endSim();
    guard.restore();  // the working queues as they were before the simulations

    simulationDeviations(mc);
    rmsShifts(mc);
    combineDeviations(mc);
    zentaLSPrintMonteCarloResults(mc.is, nComponents, LSPar.m_lstype, mc.samp.s_piCompMap(mc.is),
                                  mcpar, *results_sim, PUTLINE);
}

void zentaLSPrintMonteCarloResults(int iSample, int nComponents, ZentaLSType lstype,
                                   const int* iCompMap, const ZentaLSMonteCarloPar& mcpar,
                                   const ZentaLSSimResults& results_sim, PINT_PUTLINEFUNC PUTLINE) {
    const int v = mcpar.iverbosity();
    const bool single = lstype == ALL_SINGLE_CELL;
    const int nCells = single ? 1 : std::clamp(nComponents, 0, 8);
    const int nsim = static_cast<int>(results_sim.m_sim.size()) - 1;
    if (nsim < 1) return;
    const ZentaLSSingleSimulation& all = results_sim.overall();
    auto label = [&](int k) { return cellLabel(iSample, k, std::abs(iCompMap[k]), single); };

    for (int k = 0; k < nCells; ++k) {
        PUTLINE("");
        if (v > 0) {
            if (single)
                PUTLINE(xrayc::strPrintf("Results for single cell from all components in sample %d",
                                         iSample + 1));
            else
                PUTLINE("Results for component " + label(k));
            PUTLINE(std::string("   Sim") + kSimColumns);
            for (int i = 0; i < nsim; ++i) {
                const ZentaLSCompSingleSimulation& e = results_sim.sim_comp(i, k);
                PUTLINE(simLine(xrayc::strPrintf("%6d ", i + 1).c_str(), e.m_cell, e.m_vol,
                                e.m_detpar));
            }
        }
        if (single)
            PUTLINE(xrayc::strPrintf(
                "All-component standard deviations for sample %d, from %d Monte-Carlo "
                "simulations of systematic errors:",
                iSample + 1, nsim));
        else
            PUTLINE(xrayc::strPrintf(
                "Component %s standard deviations, from %d Monte-Carlo simulations of "
                "systematic errors:",
                label(k).c_str(), nsim));
        if (v <= 0) PUTLINE(std::string("   Sim") + kSimColumns);
        const ZentaLSCompSingleSimulation& o = all.m_compsim[static_cast<size_t>(k)];
        PUTLINE(simLine("   All ", o.m_cellesdsim, o.m_volesdsim, o.m_detparesdsim));
    }

    if (v > 0) {
        PUTLINE("");
        PUTLINE("Refinement statistics:");
        PUTLINE(" Sim    StartingResidual       FinalResidual       GoF     #Cycles   #Filtered");
        for (int i = 0; i < nsim; ++i) {
            const ZentaLSSingleSimulation& s = results_sim.sim(i);
            PUTLINE(xrayc::strPrintf("%4d%20.5e%20.5le%10.2lf%12d%12d", i + 1, s.m_fstart,
                                     static_cast<double>(s.m_ffinal), static_cast<double>(s.m_gof),
                                     s.m_ilskount, s.m_nlsfiltered));
        }
        const char* const cols =
            " Sim        X (model)        Y (model)        Z (model)      X (spatial)      Y "
            "(spatial)      X (overall)      Y (overall)";
        const auto rmsLine = [&](const char* head, const ZentaLSSingleSimulation& s, bool pix) {
            return std::string(head) +
                   (pix ? xrayc::strPrintf("%17.5f%17.5f%17.5f%17.5f%17.5f%17.5f%17.5f",
                                           s.m_rms_xmod_p, s.m_rms_ymod_p, s.m_rms_zmod_d,
                                           s.m_rms_xspa_p, s.m_rms_yspa_p, s.m_rms_xall_p,
                                           s.m_rms_yall_p)
                        : xrayc::strPrintf("%17.5f%17.5f%17.5f%17.5f%17.5f%17.5f%17.5f",
                                           s.m_rms_xmod_u, s.m_rms_ymod_u, s.m_rms_zmod_d,
                                           s.m_rms_xspa_u, s.m_rms_yspa_u, s.m_rms_xall_u,
                                           s.m_rms_yall_u));
        };
        for (bool pix : {false, true}) {
            PUTLINE("");
            PUTLINE(pix ? "Simulation statistics. Below are RMS values for X and Y in pixels, Z in "
                          "degrees:"
                        : "Simulation statistics. Below are RMS values for X and Y in microns, Z "
                          "in degrees:");
            PUTLINE(cols);
            if (v >= 2)
                for (int i = 0; i < nsim; ++i)
                    PUTLINE(
                        rmsLine(xrayc::strPrintf("%4d", i + 1).c_str(), results_sim.sim(i), pix));
            PUTLINE(rmsLine(" All", all, pix));
        }
    }

    PUTLINE("");
    PUTLINE("Cell parameters and best overall estimated standard deviations.");
    PUTLINE("These combine the random-error ESDs from the original LS with the");
    PUTLINE("systematic-error component estimated from the simulations above:");
    PUTLINE("");
    PUTLINE(
        "Component           A          B          C     Alpha      Beta     Gamma           Vol");
    for (int k = 0; k < nCells; ++k) {
        const ZentaLSCompSingleSimulation& o = all.m_compsim[static_cast<size_t>(k)];
        PUTLINE(xrayc::strPrintf("   %6s %11.5f%11.5f%11.5f%10.4f%10.4f%10.4f%14.2f",
                                 label(k).c_str(), o.m_cell[0], o.m_cell[1], o.m_cell[2],
                                 o.m_cell[3], o.m_cell[4], o.m_cell[5], o.m_vol));
        PUTLINE(xrayc::strPrintf("          %11.5f%11.5f%11.5f%10.4f%10.4f%10.4f%14.2f",
                                 o.m_cellesdall[0], o.m_cellesdall[1], o.m_cellesdall[2],
                                 o.m_cellesdall[3], o.m_cellesdall[4], o.m_cellesdall[5],
                                 o.m_volesdall));
        PUTLINE("");
    }
    PUTLINE("");
    PUTLINE(mcpar.useSimESDs()
                ? "Output .krp-file unit-cell ESDs will be obtained from the simulations"
                : "Output .krp-file unit-cell ESDs will be obtained from the original global LS");
}
