// The objective as the solver calls it, zentaLS_FG: one evaluation as its named steps (the sums
// reset, the matrices built, the components summed, the trial marks settled, the figures and
// the residual plots).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"
#include "xrayc/dbg_lib.h"

using namespace zentalsi;

namespace {

// Writes one plot frame through a temporary beside the file.
void writePlot(xrayc::XCFrame<unsigned short>& frame, const char* name) {
    xrayc::XCTempFile t;
    std::string why;
    // the plots were asked for: one that cannot be written fails the refinement
    if (t.open(name, "", true, &why) != 0) throw ZentaLSErrPlotWrite(__LINE__, name, why);
    try {
        frame.write(t.file(), xrayc::KUVOI);
    } catch (const xrayc::XCErr& e) {
        throw ZentaLSErrPlotWrite(__LINE__, name, e.what());
    }
    if (t.commit(&why) != 0) throw ZentaLSErrPlotWrite(__LINE__, name, why);
}

// The plots and their versions with the vacant pixels filled from neighbours within 32.
void writePlots(FGState& st) {
    writePlot(*st.plotX, "LSPlotX.001");
    xrayc::imgFillPatch(*st.plotX, st.plotTemp.get(), 1024, 32);
    writePlot(*st.plotTemp, "LSPlotXP.001");
    writePlot(*st.plotY, "LSPlotY.001");
    xrayc::imgFillPatch(*st.plotY, st.plotTemp.get(), 1024, 32);
    writePlot(*st.plotTemp, "LSPlotYP.001");
    writePlot(*st.plotN, "LSPlotN.001");
    xrayc::imgFillPatch(*st.plotN, st.plotTemp.get(), 0, 32);
    writePlot(*st.plotTemp, "LSPlotNP.001");
}

// Settles the failed-prediction marks of the last trial: kept when the solver accepted it
// (its F below the accepted point's), withdrawn when it was rejected.
void settleTrialMarks(const ZentaLSPar& par, int kount) {
    FGState& st = fgState();
    if (kount == 0 || !st.trialPending) return;
    const bool accepted = st.trialF < st.acceptedF;
    if (accepted) st.acceptedF = st.trialF;
    st.trialPending = false;
    st.trialAccepted = accepted;
    for (int j = par.m_icomponent; j < par.m_icomponent + par.m_ncomponents; ++j) {
        const int iq = par.m_samp->sc_nInFile(par.m_isample, j);
        if (iq < 0 || iq >= ZENTALS_NQUEUES) continue;
        for (auto& r : workQueues()[iq])
            if (r.m_flag == kMarkPending) r.m_flag = accepted ? kMarkKept : kMarkNone;
    }
}

// One evaluation of the objective: what its steps share.
struct FGCall {
    ZentaLSPar* par;
    ZentaLSUserStuff* u;
    FGState& st;
    int kount;
    int j0, j1;  // the problem's components
    bool plots;  // the final evaluation fills and writes the plot frames
};

// The plots show the final evaluation only.
void clearPlots(const FGCall& fg) {
    if (!fg.plots) return;
    fg.st.makePlots();
    fg.st.plotX->set(1024);
    fg.st.plotY->set(1024);
    fg.st.plotN->set(0);
}

// Zeroes the sums of the settings block and the normal equations; sizes the matrices at the
// first evaluation; exclusions are counted afresh from the first trial on.
void resetSums(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    ZentaLSPar* par = fg.par;
    for (int j = fg.j0; j < fg.j1; ++j) {
        u->m_vmodmax(j) = -1.1e12;
        u->m_vmodmin(j) = 1.1e12;
    }
    for (int j = fg.j0; j < fg.j1; ++j) {
        if (fg.kount != 0 && fg.st.amat[j].nEl() == 9) continue;
        fg.st.amat[j].resize(3, 3, 0, 0);
        for (auto& d : fg.st.damat[j]) d.resize(3, 3, 0, 0);
    }
    if (fg.kount == 1) {
        u->m_nexcl = 0;
        u->m_nexcl_comp = 0;
    }
    u->m_fx = u->m_fy = u->m_fp = 0.0;
    u->m_sx = u->m_sy = u->m_sp = 0.0;
    u->m_rx = u->m_ry = u->m_rp = 0.0;
    if (par->m_n > 0) {
        par->m_rhs = 0.0;
        par->m_lhs = 0.0;
    }
    for (auto* v : {&u->m_f_comp, &u->m_fx_comp, &u->m_fy_comp, &u->m_fp_comp}) *v = 0.0;
    for (auto* v : {&u->m_npts_comp, &u->m_nx_comp, &u->m_ny_comp, &u->m_nz_comp}) *v = 0;
    u->m_npts = u->m_nx = u->m_ny = u->m_nz = 0;
    u->m_avesd_x = u->m_avesd_y = u->m_avesd_z = 0.0;
}

// Orientation matrices of the components and their derivatives by the cell constants and Euler
// angles; a component whose orientation follows the first one moves with the first one's angles.
void buildMatrices(const FGCall& fg) {
    ZentaLSPar* par = fg.par;
    FGState& st = fg.st;
    for (int j = fg.j0; j < fg.j1; ++j) {
        ZentaLSComponentPar& pc = par->m_parComponent[j];
        zentaLSOrtFromParams(pc.m_cell, pc.m_euler, &st.amat[j]);
    }
    for (int l = fg.j0; l < fg.j1; ++l) {
        ZentaLSComponentPar& pc = par->m_parComponent[l];
        for (int k = 0; k < 9; ++k) {
            double& x = pc.param(k);
            const double keep = x;
            x = keep + kDInc[k];
            zentaLSOrtFromParams(pc.m_cell, pc.m_euler, &st.damat[l][k]);
            x = keep;
            if (l != fg.j0 && k >= 6 && pc.code(k) == ZENTALS_INTERCOMPONENT)
                xrayc::mthMatxMat(par->m_samp->sc_intercomponent(par->m_isample, l),
                                  st.damat[fg.j0][k], &st.damat[l][k]);
        }
    }
}

// What the summation of every component reads alike.
SumContext sumContext(const FGCall& fg) {
    const SampCompound& samp = *fg.par->m_samp;
    const ZentaLSUserStuff* u = fg.u;
    SumContext c{};
    c.par = fg.par;
    c.user = u;
    c.kount = fg.kount;
    c.nq = std::clamp(samp.m_Sample[static_cast<size_t>(fg.par->m_isample)].m_nSatIndices, 0, 3);
    c.wave = samp.sc_ori(0, 0).wave();
    c.dpix0 = samp.sc_ori(0, 0).dpix();
    c.rlverr2 = u->m_rlverr > 0.0 ? u->m_rlverr * u->m_rlverr : 0.0;
    c.limitPix = xrayc::frmReducedToPix(kLimitReduced);
    c.plotX = fg.plots ? fg.st.plotX.get() : nullptr;
    c.plotY = fg.plots ? fg.st.plotY.get() : nullptr;
    c.plotN = fg.plots ? fg.st.plotN.get() : nullptr;
    return c;
}

// Component i's part of the context: its matrices, its Q-vectors and the solver columns its
// parameters reach. Its refined omega and chi zeros go into its zero set.
void componentContext(const FGCall& fg, int i, SumContext* c) {
    ZentaLSPar* par = fg.par;
    FGState& st = fg.st;
    ZentaLSComponentPar& pc = par->m_parComponent[i];
    pc.m_zeros[1] = pc.m_omgzero;
    pc.m_zeros[3] = pc.m_chizero;
    c->icomp = i;
    std::copy(st.amat[i].data(), st.amat[i].data() + 9, c->amat);
    for (int k = 0; k < 9; ++k)
        std::copy(st.damat[i][k].data(), st.damat[i][k].data() + 9, c->damat[k]);
    const double* qp[3] = {pc.m_qvec0, pc.m_qvec1, pc.m_qvec2};
    for (int iq = 0; iq < 3; ++iq)
        for (int e = 0; e < 3; ++e) {
            st.q[iq](e) = iq < pc.m_nqvec ? qp[iq][e] : 0.0;
            c->q[iq][e] = st.q[iq](e);
        }
    for (int j = 0; j < 6; ++j)
        for (int m = 0; m < 2; ++m) {
            double* d = c->detp[2 * j + m];
            std::copy(pc.m_detpar, pc.m_detpar + 6, d);
            d[j] += m == 0 ? kDInc[9 + j] : kDInc[9 + j] * 5.0;
        }
    for (int j = 0; j < 3; ++j)
        for (int m = 0; m < 2; ++m) {
            double* t = c->trans[2 * j + m];
            std::copy(pc.m_xtltrans, pc.m_xtltrans + 3, t);
            t[j] += m == 0 ? kDInc[kFirstTranslation + j] : kDInc[kFirstTranslation + j] * 5.0;
        }
    geoTiltOf(pc.m_detpar, &c->tilts[0]);
    for (int l = 6; l < 12; ++l) geoTiltOf(c->detp[l], &c->tilts[l - 5]);
    c->m = 0;
    std::fill(c->colOf, c->colOf + kNParamMax, -1);
    for (int k = 0; k < pc.nParams(); ++k) {
        const int col = par->m_map_LS[i](k);
        if (col < 0) continue;
        int a = 0;
        while (a < c->m && c->cols[a] != col) ++a;
        if (a == c->m) c->cols[c->m++] = col;
        c->colOf[k] = a;
    }
}

// Sums every component's queue; its resolution range ends as lengths.
void sumComponents(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    SumContext c = sumContext(fg);
    for (int i = fg.j0; i < fg.j1; ++i) {
        componentContext(fg, i, &c);
        const int iq = fg.par->m_samp->sc_nInFile(fg.par->m_isample, i);
        ZentaLSReflQueue& queue =
            iq >= 0 && iq < ZENTALS_NQUEUES ? workQueues()[iq] : zentaLSState().emptyQueue;
        c.queue = &queue;
        zentaLS_FG_SumAllReflections(c, queue, fg.par, u);
        if (u->m_vmodmin(i) >= 0.0) u->m_vmodmin(i) = std::sqrt(u->m_vmodmin(i));
        if (u->m_vmodmax(i) >= 0.0) u->m_vmodmax(i) = std::sqrt(u->m_vmodmax(i));
    }
}

// The lower triangle mirrors the summed upper one; F is the total of the weighted sums.
void closeNormalEquations(const FGCall& fg) {
    ZentaLSPar* par = fg.par;
    for (int i = 0; i < par->m_n; ++i)
        for (int k = 0; k < i; ++k) par->m_rhs(i, k) = par->m_rhs(k, i);
    par->m_f = fg.u->m_fy + fg.u->m_fx + fg.u->m_fp;
}

// The objective and the mean and RMS residuals at the start.
void startingFigures(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    u->m_fstart = fg.par->m_f;
    u->m_fstart_comp.assign(u->m_f_comp);
    u->m_rms = 0.0;
    u->m_avg = 0.0;
    const double s[3] = {u->m_sx, u->m_sy, u->m_sp}, r[3] = {u->m_rx, u->m_ry, u->m_rp};
    const int n[3] = {u->m_nx, u->m_ny, u->m_nz};
    for (int a = 0; a < 3; ++a)
        if (n[a] > 0) {
            u->m_avg(a) = s[a] / n[a];
            u->m_rms(a) = std::sqrt(r[a] / n[a]);
        }
}

// Remembers the F the solver will judge: the starting point is accepted, a trial pending.
void noteTrial(const FGCall& fg) {
    if (fg.kount == 0) {
        fg.st.acceptedF = fg.par->m_f;
        fg.st.trialPending = false;
    } else if (fg.kount > 0) {
        fg.st.trialF = fg.par->m_f;
        fg.st.trialPending = true;
    }
}

// Mean input ESDs and goodness of fit of the final evaluation, and its plots.
void finalFigures(const FGCall& fg) {
    ZentaLSUserStuff* u = fg.u;
    u->m_avesd_x = u->m_nx >= 1 ? u->m_avesd_x / u->m_nx : 0.0;
    u->m_avesd_y = u->m_ny >= 1 ? u->m_avesd_y / u->m_ny : 0.0;
    u->m_avesd_z = u->m_nz >= 1 ? u->m_avesd_z / u->m_nz : 0.0;
    u->m_gof_x = u->m_nx >= 1 ? std::sqrt(u->m_fx / u->m_nx) : 0.0;
    u->m_gof_y = u->m_ny >= 1 ? std::sqrt(u->m_fy / u->m_ny) : 0.0;
    u->m_gof_z = u->m_nz >= 1 ? std::sqrt(u->m_fp / u->m_nz) : 0.0;
    const int nt = u->m_nx + u->m_ny + u->m_nz;
    u->m_gof = nt >= 1 ? std::sqrt((u->m_fp + u->m_fx + u->m_fy) / nt) : 0.0;
    if (fg.plots) writePlots(fg.st);
}

// The queue lengths of the problem's components, in order.
void queueSizes(const FGCall& fg, std::vector<size_t>* sizes) {
    sizes->clear();
    for (int j = fg.j0; j < fg.j1; ++j) {
        const int iq = fg.par->m_samp->sc_nInFile(fg.par->m_isample, j);
        sizes->push_back(iq >= 0 && iq < ZENTALS_NQUEUES ? workQueues()[iq].size() : 0);
    }
}

// Remembers a trial's problem and parameters; any other evaluation forgets the last trial.
void noteTrialPoint(const FGCall& fg) {
    FGState& st = fg.st;
    if (fg.kount <= 0) {
        st.trialPar = nullptr;
        return;
    }
    st.trialPar = fg.par;
    st.trialUser = fg.u;
    st.trialQueues = workQueues();
    st.trialParams.assign(fg.par->m_par.begin(), fg.par->m_par.end());
    queueSizes(fg, &st.trialSizes);
}

// Whether this final evaluation repeats the accepted trial just before it: the same problem,
// settings block, queues and parameters to the last bit, and no plots to fill.
bool repeatsAcceptedTrial(const FGCall& fg) {
    const FGState& st = fg.st;
    if (fg.kount >= 0 || fg.plots || st.trialPar != fg.par || !st.trialAccepted) return false;
    if (st.trialUser != fg.u || st.trialQueues != workQueues()) return false;
    const xrayc::DVector& x = fg.par->m_par;
    if (static_cast<size_t>(x.nEl()) != st.trialParams.size() ||
        std::memcmp(x.data(), st.trialParams.data(), st.trialParams.size() * sizeof(double)) != 0)
        return false;
    thread_local std::vector<size_t> sizes;
    queueSizes(fg, &sizes);
    return sizes == st.trialSizes;
}

void traceEvaluation(const FGCall& fg) {
    if (xrayc::dbgGetLevel() < 20) return;
    const ZentaLSPar* par = fg.par;
    xrayc::dbgStream() << Facility << ":" << __LINE__ << " Iteration, starting F, F: " << fg.kount
                       << " " << fg.u->m_fstart << " " << par->m_f << xrayc::endd;
    xrayc::dbgStream() << Facility << ":" << __LINE__ << " Parameters: ";
    for (int i = 0; i < std::min(par->m_n, 10); ++i) xrayc::dbgStream() << " " << par->m_par(i);
    xrayc::dbgStream() << xrayc::endd;
}

}  // namespace

int zentaLS_FG(xrayc::MthLSPar* p, int kount, std::string* /*msg*/, void* userstuff) {
    auto* par = static_cast<ZentaLSPar*>(p);
    auto* u = static_cast<ZentaLSUserStuff*>(userstuff);
    const FGCall fg{.par = par,
                    .u = u,
                    .st = fgState(),
                    .kount = kount,
                    .j0 = par->m_icomponent,
                    .j1 = par->m_icomponent + par->m_ncomponents,
                    .plots = kount < 0 && u->m_ilsplots != 0};
    settleTrialMarks(*par, kount);
    if (repeatsAcceptedTrial(fg)) {
        fg.st.trialPar = nullptr;
        finalFigures(fg);
        traceEvaluation(fg);
        return 0;
    }
    clearPlots(fg);
    resetSums(fg);
    // the solver's vector into the freely refined parameters, the ties brought up to date
    if (par->m_n > 0)
        par->retrieve();
    else
        par->updateTiedParameters();
    buildMatrices(fg);
    sumComponents(fg);
    closeNormalEquations(fg);
    if (kount == 0) startingFigures(fg);
    noteTrial(fg);
    noteTrialPoint(fg);
    if (kount < 0) finalFigures(fg);
    traceEvaluation(fg);
    return 0;
}
