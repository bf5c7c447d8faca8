// Monte-Carlo estimate of the systematic share of the cell standard deviations.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "refine/zentals.h"

void zentalsSetMonteCarlo(int nsimulations, int iseed, const double& machine_mic,
                          const double& spatial_mic, int iverbosity, int ireflim,
                          bool bUseSimESDs) {
    mMonteCarloPar.nsimulations(nsimulations);
    mMonteCarloPar.iseed(iseed);
    mMonteCarloPar.machine_mic(machine_mic);
    mMonteCarloPar.spatial_mic(spatial_mic);
    mMonteCarloPar.iverbosity(iverbosity);
    mMonteCarloPar.ireflim(ireflim);
    mMonteCarloPar.useSimESDs(bUseSimESDs);
}

void zentalsReplaceESDsWithMonteCarlo(int iSample, const ZentaLSSimResults& results_sim,
                                      SampCompound* samp) {
    if (samp == nullptr || results_sim.m_sim.empty()) return;
    if (iSample < 0 || iSample >= std::min(samp->nSamples(), SAMP_MAXSAMPLES)) return;
    const ZentaLSSingleSimulation& all = results_sim.overall();
    const int ncomp =
        std::clamp(samp->s_nComponents(iSample), 0, static_cast<int>(all.m_compsim.size()));
    for (int c = 0; c < ncomp; ++c) {
        // a single-cell refinement keeps its one cell in the first entry
        const ZentaLSCompSingleSimulation& e =
            all.m_compsim[static_cast<size_t>(all.m_ilstype == ALL_SINGLE_CELL ? 0 : c)];
        samp->sc_setCellESD(iSample, c, e.m_cellesdall);
        samp->sc_setVolESD(iSample, c, e.m_volesdall);
        samp->sc_setMC(iSample, c, true, mMonteCarloPar.nsimulations(),
                       all.m_compsim[static_cast<size_t>(c)].m_nrefl_decimated,
                       mMonteCarloPar.machine_mic(), mMonteCarloPar.spatial_mic());
    }
}
