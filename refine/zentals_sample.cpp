// Refinement of one sample, zentaSampleLS: the observations counted, the solve with its
// covariance, the figures, the write-back into the sample model, and the Monte-Carlo estimate.
// It reads the module's settings and keeps only the volume's derivatives in the state record.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"
#include "xrayc/svd_lib.h"

using namespace zentalsi;

namespace {

// The component's Q-vectors into its record.
void qVectorsInto(const ZentaLSComponentPar& pc, ZentaLSResults* r) {
    r->m_nqvec = pc.m_nqvec;
    for (int e = 0; e < 3; ++e) {
        r->m_qvec0[e] = static_cast<float>(pc.m_qvec0[e]);
        r->m_qvec1[e] = static_cast<float>(pc.m_qvec1[e]);
        r->m_qvec2[e] = static_cast<float>(pc.m_qvec2[e]);
    }
}

// The orientation matrix, detector corrections (centre with its signs reversed, distance in
// centimetres), zeros and translations of an orientation into a record.
void orientationInto(const Orientation& o, const float& pixpercm, ZentaLSResults* r) {
    for (int i = 0; i < 9; ++i) r->m_ort[i] = static_cast<float>(o.ort().az(i));
    for (int i = 0; i < 6; ++i) r->m_detpar[i] = static_cast<float>(o.cdetpar()[i]);
    r->m_detpar[0] = -r->m_detpar[0];
    r->m_detpar[1] = -r->m_detpar[1];
    r->m_detpar[2] = static_cast<float>(o.dd() / xrayc::frmReducedToPix(pixpercm));
    for (int i = 0; i < 4; ++i) r->m_zeros[i] = static_cast<float>(o.czeros()[i]);
    for (int i = 0; i < 3; ++i) r->m_xtltrans[i] = static_cast<float>(o.cxtltrans()[i]);
}

// The record of a refinement that was not run: the starting values.
void startingRecord(const SampCompound& s, int is, int c, const ZentaLSComponentPar& pc,
                    const float& pixpercm, const float& rlverr, int nReflTot, ZentaLSType type,
                    double wave, ZentaLSResults* r) {
    orientationInto(s.sc_ori(is, c), pixpercm, r);
    for (int p = 0; p < 6; ++p) r->m_cell[p] = static_cast<float>(pc.m_cell[p]);
    for (int i = 0; i < 3; ++i) r->m_euler[i] = static_cast<float>(pc.m_euler[i]);
    r->m_vol = static_cast<float>(geoVolume(pc.m_cell));
    qVectorsInto(pc, r);
    r->m_crysys = pc.m_crysys;
    r->m_mask = pc.m_mask;
    r->m_nrefl = nReflTot;
    r->m_nlsinput = nReflTot;
    r->m_ilstype = type;
    r->m_rlvthresh = rlverr;
    r->m_wave = static_cast<float>(wave);
    r->m_istatus = 3;
}

int countFree(const ZentaLSComponentPar& p) {
    int n = 0;
    for (int k = 0; k < p.nParams(); ++k)
        if (p.code(k) == 0) ++n;
    return n;
}

// A combination of parameters the solve filters: the solver indices of its members, and whether
// the data cannot determine it at all (the covariance then leaves it out) or hardly.
struct Filtered {
    std::vector<int> members;
    bool undetermined;
};

// One refinement of a sample: what its steps share.
struct SampleRun {
    ZentaLSResultsType itype;
    int iComponent;
    SampCompound* samp;
    const float& pixpercm;
    const float& rlverr;
    int iVerbosity;
    ZentaLSResults* results;
    ZentaLSUserStuff& u;
    int is;     // the sample, held to 0..7
    int ncomp;  // its components
    ZentaLSType type;
    int nCells;
    double wave, relesd;
    // observations and the components with fewer of them than free parameters
    int nQRefl[kMaxComponents] = {};
    int nReflTot = 0, nTooSmall = 0;
    bool bTooSmall[kMaxComponents] = {};
    ZentaLSPar* par = nullptr;
    // the solve
    int kount = 0, nfiltered = 0, ls_ier = 0;
    bool solved = false;  // any other code failed in the solver or the objective
    double F = 0.0, gof = 0.0;
    // the combinations filtered, the least determined first
    std::vector<Filtered> filtered = {};
    double overall[4] = {};  // worst and best resolution, smallest and largest 2-theta
};

// Every component record takes the starting values of a refinement that cannot run.
void startingRecords(const SampleRun& st) {
    for (int c = 0; c < st.ncomp; ++c)
        startingRecord(*st.samp, st.is, c, st.par->m_parComponent[c], st.pixpercm, st.rlverr,
                       st.nReflTot, st.type, st.wave, &st.results[c]);
}

// Settles the arguments into the settings block and clears the component records.
SampleRun startSample(ZentaLSResultsType itype, int iComponent, int iSample, SampCompound* samp,
                      const float& pixpercm, const float& rlverr, int iVerbosity,
                      ZentaLSResults* results) {
    ZentaLSUserStuff& u = zentaUserStuff();
    u.m_rlverr = rlverr;
    u.m_samp = samp;
    u.m_iSample = iSample;
    const int is = std::clamp(iSample, 0, 7);
    const int ncomp = std::clamp(samp->s_nComponents(is), 0, kMaxComponents);
    for (int c = 0; c < ncomp; ++c) results[c].clear();

    const ZentaLSType type = iComponent == -1   ? ALL_SINGLE_CELL
                             : iComponent == -2 ? ALL_SEPARATE_CELLS
                                                : SINGLE;
    const double wave = samp->sc_ori(0, 0).wave();
    return SampleRun{.itype = itype,
                     .iComponent = iComponent,
                     .samp = samp,
                     .pixpercm = pixpercm,
                     .rlverr = rlverr,
                     .iVerbosity = iVerbosity,
                     .results = results,
                     .u = u,
                     .is = is,
                     .ncomp = ncomp,
                     .type = type,
                     .nCells = type == ALL_SEPARATE_CELLS ? ncomp : 1,
                     .wave = wave,
                     .relesd = wave != 0.0 ? samp->sc_ori(0, 0).waveESD() / wave : 0.0};
}

// Counts each component's observations against its free parameters on a problem without flags.
void countObservations(SampleRun& st) {
    const ZentaLSPar trial(st.type, st.itype, st.samp, st.is);
    for (int c = 0; c < st.ncomp; ++c) {
        const int q = st.samp->sc_nInFile(st.is, c);
        st.nQRefl[c] = zentaLSGetQueueSize(q);
        st.nReflTot += st.nQRefl[c];
        // a spot repeated tells nothing new: distinct spots are what count
        const int nfree = countFree(trial.m_parComponent[c]);
        if (zentaLSCountDistinct(q, nfree) < nfree) {
            st.bTooSmall[c] = true;
            ++st.nTooSmall;
        }
    }
}

// Warns of components with too few observations, which are held while the others refine;
// false when nothing is left to refine.
bool warnTooFew(const SampleRun& st, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    if (st.nTooSmall >= st.ncomp || st.par->m_n < 1) {
        PUTLINE("");
        PUTWARN(2, false, "Too few reflections for orientation refinement.");
        PUTWARN(2, true, "A smaller strong-reflection threshold might help.");
        return false;
    }
    if (st.nTooSmall > 0) {
        PUTLINE("");
        for (int c = 0; c < st.ncomp; ++c)
            if (st.bTooSmall[c])
                PUTWARN(
                    2, false,
                    xrayc::strPrintf(
                        "Too few reflections for orientation refinement of component %d.", c + 1));
        PUTWARN(2, true, "A smaller strong-reflection threshold might help.");
    }
    return true;
}

// Several components start from their mean detector corrections and zeros (and cell); every
// cell then takes the form of the sample's crystal system.
void startFromMeans(SampleRun& st) {
    ZentaLSPar& LSPar = *st.par;
    if (st.type != SINGLE && st.ncomp > 0) {
        for (int k = 0; k < 20; ++k) {
            if (k >= 6 && k < 9) continue;
            if (k >= 17) continue;
            if (k < 6 && st.type != ALL_SINGLE_CELL) continue;
            double sum = 0.0;
            for (int c = 0; c < st.ncomp; ++c) sum += LSPar.m_parComponent[c].param(k);
            for (int c = 0; c < st.ncomp; ++c) LSPar.m_parComponent[c].param(k) = sum / st.ncomp;
        }
    }
    for (int c = 0; c < st.ncomp; ++c) {
        xrayc::DVector cell(6, 0);
        for (int p = 0; p < 6; ++p) cell(p) = LSPar.m_parComponent[c].m_cell[p];
        geoConstrain(&cell, st.samp->s_iCrysys(st.is));
        for (int p = 0; p < 6; ++p) LSPar.m_parComponent[c].m_cell[p] = cell(p);
    }
}

// The objective as the solve calls it, keeping the normal matrix of the final evaluation for
// the covariance.
struct SolveUser {
    ZentaLSUserStuff* u;
    xrayc::DMatrix normal;
};

int solveFG(xrayc::MthLSPar* p, int kount, std::string* msg, void* user) {
    auto* su = static_cast<SolveUser*>(user);
    const int r = zentaLS_FG(p, kount, msg, su->u);
    if (kount < 0) su->normal.assign(p->m_rhs);
    return r;
}

// The covariance from the final normal matrix, symmetric and semi-definite, in place of the
// solver's plain pseudo-inverse, which inverts rounding-sized values of parameters the data
// cannot tell apart; those combinations are left out. The combinations the solve filtered are
// noted for the listing: the ones left out and, up to the solve's count, the least determined
// of the others, measured on parameters scaled alike; the count listed is their number.
void covariance(SampleRun& st, xrayc::DMatrix* normal) {
    const int n = st.par->m_n;
    st.filtered.clear();
    if (n < 1 || normal->nrows() != n || normal->ncolumns() != n) return;
    xrayc::DMatrix nulls(n, n, 0, 0);
    int nnull = 0, nweak = 0;
    // a decomposition that does not converge leaves the solver's own inverse in place
    if (xrayc::svdSymCovariance<double>(normal, -9999.0, &nulls, &nnull, st.nfiltered, &nweak) != 0)
        return;
    st.par->m_rhs.assign(*normal);
    st.nfiltered = nnull + nweak;
    for (int j = 0; j < st.nfiltered; ++j) {
        double big = 0.0;
        for (int i = 0; i < n; ++i) big = std::max(big, std::fabs(nulls(i, j)));
        // the combination's parameters; rounding leaves the others at far less than this
        std::vector<int> members;
        for (int i = 0; i < n; ++i)
            if (std::fabs(nulls(i, j)) >= 0.1 * big) members.push_back(i);
        st.filtered.push_back(Filtered{members, j < nnull});
    }
}

// The filter of the solve acts on parameters scaled alike where the settings ask for it.
void solve(SampleRun& st) {
    std::string errstr;
    SolveUser su{&st.u, {}};
    const ZentaLSSettings& set = zentaLSState().settings;
    st.ls_ier = xrayc::mthLSMarqSVD(st.par, static_cast<double>(set.mMarq), 0.00025, set.mLimit,
                                    static_cast<double>(set.mSvdFilt), solveFG, &su, &st.kount,
                                    &errstr, set.mSvdMin, &st.nfiltered, set.mScaledFilter);
    // m_rhs is a covariance only after a completed solve
    st.solved = st.ls_ier >= 0 && st.ls_ier <= 2;
    st.F = st.par->m_f;
    if (st.solved) covariance(st, &su.normal);
}

// The parameters of solver indices members, named with their components: "A1, B1 and C1".
std::string namesOf(const ZentaLSPar& par, const std::vector<int>& members) {
    std::string names;
    for (size_t k = 0; k < members.size(); ++k) {
        const int i = members[k];
        if (k > 0) names += k + 1 < members.size() ? ", " : " and ";
        names +=
            xrayc::strPrintf("%s%d", ZENTALS_LS_NAME[par.m_map_param(i)], par.m_map_comp(i) + 1);
    }
    return names;
}

// Names the parameters of each combination filtered, one warning each.
void warnFiltered(const SampleRun& st, PINT_PUTWARNFUNC PUTWARN) {
    for (const Filtered& c : st.filtered) {
        const std::string names = namesOf(*st.par, c.members);
        const bool one = c.members.size() == 1;
        if (c.undetermined) {
            PUTWARN(2, false,
                    "WARNING: " + names +
                        (one ? " cannot be determined by the data."
                             : " cannot be told apart by the data."));
            PUTWARN(2, true,
                    std::string("Standard deviations and correlations leave out what the data "
                                "cannot determine; consider holding ") +
                        (one ? "it fixed." : "one of them fixed."));
            continue;
        }
        PUTWARN(2, false,
                "WARNING: " + names +
                    (one ? " is hardly determined by the data and was filtered."
                         : " can hardly be told apart by the data and were filtered."));
        PUTWARN(2, true,
                one ? "Its standard deviation may be large; consider holding it fixed."
                    : "Their standard deviations and correlations may be large; consider holding "
                      "one of them fixed.");
    }
}

// The freely refined cell constants the data cannot determine, named; empty when the data
// determine the cell. One is in a combination left out of the covariance (its variance would
// read as none), or its standard deviation is at least its value: a parameter whose
// derivatives are rounding alone seems as free as any other once scaled to unit variance.
std::string undeterminedCell(const SampleRun& st) {
    const ZentaLSPar& par = *st.par;
    std::vector<int> cell;
    for (const Filtered& c : st.filtered)
        if (c.undetermined)
            for (int i : c.members)
                if (par.m_map_param(i) < 6) cell.push_back(i);
    for (int k = 0; k < st.nCells && k < st.ncomp; ++k) {
        const ZentaLSComponentPar& pk = par.m_parComponent[par.m_icomponent + k];
        for (int p = 0; p < 6; ++p)
            if (pk.code(p) == 0 &&
                !(par.getCovariance(k, p, k, p, false) < pk.m_cell[p] * pk.m_cell[p]))
                cell.push_back(par.m_map_LS[par.m_icomponent + k](p));
    }
    std::sort(cell.begin(), cell.end());
    cell.erase(std::unique(cell.begin(), cell.end()), cell.end());
    return namesOf(*st.par, cell);
}

// Degrees of freedom and goodness of fit, overall and per component.
void goodnessOfFit(SampleRun& st) {
    const ZentaLSPar& LSPar = *st.par;
    const ZentaLSUserStuff& u = st.u;
    const int nlsfree = std::max(1, u.m_nx + u.m_ny + u.m_nz - LSPar.m_n);
    st.gof = st.F / nlsfree > 0.0 ? std::sqrt(st.F / nlsfree) : 0.0;
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        int nfree = 0;
        if (c >= LSPar.m_icomponent && c < LSPar.m_icomponent + LSPar.m_ncomponents)
            nfree = countFree(LSPar.m_parComponent[c]);
        r.m_ncompfree = std::max(1, u.m_nx_comp(c) + u.m_ny_comp(c) + u.m_nz_comp(c) - nfree);
        const double q = u.m_f_comp(c) / r.m_ncompfree;
        r.m_compgof = static_cast<float>(q > 0.0 ? std::sqrt(q) : 0.0);
        r.m_nlsfree = nlsfree;
    }
}

// Resolution and 2-theta range of each component and overall; an overall value no component
// moved clears the four overall values and those of the last component.
void resolutionRanges(SampleRun& st) {
    double* overall = st.overall;
    const double start[4] = {-1000000.0, 1000000.0, 1000000.0, -1000000.0};
    std::copy(start, start + 4, overall);
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        r.m_worstres = static_cast<float>(st.u.getResMin(c));
        r.m_bestres = static_cast<float>(st.u.getResMax(c));
        r.m_tthmin = static_cast<float>(st.u.getTthMin(c));
        r.m_tthmax = static_cast<float>(st.u.getTthMax(c));
        overall[0] = std::max(overall[0], static_cast<double>(r.m_worstres));
        overall[1] = std::min(overall[1], static_cast<double>(r.m_bestres));
        overall[2] = std::min(overall[2], static_cast<double>(r.m_tthmin));
        overall[3] = std::max(overall[3], static_cast<double>(r.m_tthmax));
    }
    if (overall[2] > 900000.0 || overall[1] > 900000.0 || overall[3] < -900000.0 ||
        overall[0] < -900000.0) {
        std::fill(overall, overall + 4, 0.0);
        if (st.ncomp > 0) {
            ZentaLSResults& r = st.results[st.ncomp - 1];
            r.m_worstres = r.m_bestres = r.m_tthmin = r.m_tthmax = 0.0f;
        }
    }
}

// The wavelength's share of the variance of the freely refined cell lengths of cell k, written
// into the covariance matrix itself: rows and columns scaled, correlations kept.
void addWavelengthShare(SampleRun& st, int k) {
    ZentaLSPar& LSPar = *st.par;
    const ZentaLSComponentPar& pk = LSPar.m_parComponent[LSPar.m_icomponent + k];
    for (int p = 0; p < 3; ++p) {
        if (pk.code(p) != 0) continue;
        const double v = LSPar.getCovariance(k, p, k, p, false);
        if (!(v > 0.0)) continue;
        const double w = st.relesd * pk.m_cell[p];
        const double f = std::sqrt((v + w * w) / v);
        const int ip = LSPar.m_map_LS[LSPar.m_icomponent + k](p);
        for (int j = 0; j < LSPar.m_n; ++j) {
            LSPar.m_rhs(ip, j) *= f;
            LSPar.m_rhs(j, ip) *= f;
        }
    }
}

// Standard deviations of cell k's constants, volume and Q-vectors (dVoldCell holds the
// volume's derivatives by the cell constants).
void cellDeviations(const SampleRun& st, int k, const xrayc::DVector& dVoldCell) {
    const ZentaLSPar& LSPar = *st.par;
    ZentaLSResults& r = st.results[k];
    const ZentaLSComponentPar& pk = LSPar.m_parComponent[LSPar.m_icomponent + k];
    auto C = [&](int p, int q, bool tied) { return LSPar.getCovariance(k, p, k, q, tied); };
    bool anyFree = false;
    for (int p = 0; p < 6; ++p) {
        const double v = C(p, p, false);
        r.m_cellesd[p] = static_cast<float>(v > 0.0 ? std::sqrt(v) : 0.0);
        r.m_cellesdcor[p] = static_cast<float>(st.gof * r.m_cellesd[p]);
        anyFree = anyFree || pk.code(p) == 0;
    }
    if (anyFree) {
        double sum = 0.0;
        for (int p = 0; p < 6; ++p)
            for (int q = 0; q < 6; ++q) sum += C(p, q, true) * dVoldCell(p) * dVoldCell(q);
        r.m_volesd = static_cast<float>(sum > 0.0 ? std::sqrt(sum) : 0.0);
    }
    r.m_volesdcor = static_cast<float>(st.gof * r.m_volesd);
    float* esd[3] = {r.m_qvec0esd, r.m_qvec1esd, r.m_qvec2esd};
    float* esdcor[3] = {r.m_qvec0esdcor, r.m_qvec1esdcor, r.m_qvec2esdcor};
    const int nq = std::clamp(st.samp->s_nSatIndices(st.is), 0, 3);
    for (int iq = 0; iq < nq; ++iq)
        for (int e = 0; e < 3; ++e) {
            const int p = 20 + 3 * iq + e;
            const double v = C(p, p, false);
            esd[iq][e] = static_cast<float>(v > 0.0 ? std::sqrt(v) : 0.0);
            esdcor[iq][e] = static_cast<float>(st.gof * esd[iq][e]);
        }
}

// The refined cells with their volumes and, after a completed solve, their standard deviations.
void cellResults(SampleRun& st) {
    xrayc::DVector& dVoldCell = zentaLSState().dVoldCell;
    for (int k = 0; k < st.nCells && k < st.ncomp; ++k) {
        ZentaLSResults& r = st.results[k];
        const ZentaLSComponentPar& pk = st.par->m_parComponent[st.par->m_icomponent + k];
        xrayc::DVector cell(6, 0);
        for (int p = 0; p < 6; ++p) cell(p) = pk.m_cell[p];
        r.m_vol = static_cast<float>(geoVolume(cell, &dVoldCell));
        for (int p = 0; p < 6; ++p) r.m_cell[p] = static_cast<float>(pk.m_cell[p]);
        if (!st.solved) continue;
        addWavelengthShare(st, k);
        cellDeviations(st, k, dVoldCell);
    }
}

// The figures of the run every component record carries.
void runFigures(const SampleRun& st) {
    const ZentaLSUserStuff& u = st.u;
    const ZentaLSSettings& set = zentaLSState().settings;
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        r.m_istatus = st.bTooSmall[c] ? 3 : st.ls_ier;
        r.m_ilstype = st.type;
        r.m_ilskount = st.kount;
        r.m_nlsinput = st.nReflTot;
        r.m_nlsexcl = u.m_nexcl;
        r.m_ncompused = u.m_npts_comp(c);
        r.m_ncompinput = st.nQRefl[c];
        r.m_ncompexcl = u.m_nexcl_comp(c);
        r.m_rlvthresh = st.rlverr;
        r.m_nlsfiltered = st.nfiltered;
        r.m_svdfilter = set.mSvdFilt;
        r.m_expansion = set.mMarq;
        r.m_zwt = set.mZWt;
        r.m_iweight_mode = set.mWtMeth;
        r.m_svdmin = set.mSvdMin;
        r.m_maxcycles = set.mLimit;
        r.m_wave = static_cast<float>(st.wave);
        r.m_wave_relesd = static_cast<float>(st.relesd);
        r.m_nx = u.m_nx;
        r.m_ny = u.m_ny;
        r.m_nz = u.m_nz;
        r.m_gof_x = static_cast<float>(u.m_gof_x);
        r.m_gof_y = static_cast<float>(u.m_gof_y);
        r.m_gof_z = static_cast<float>(u.m_gof_z);
        r.m_avesd_x = static_cast<float>(u.m_avesd_x);
        r.m_avesd_y = static_cast<float>(u.m_avesd_y);
        r.m_avesd_z = static_cast<float>(u.m_avesd_z);
    }
}

// A global refinement writes its result: a component it held, which its data could not refine,
// stays as it came rather than read as refined. During integration a held component follows
// the detector corrections the others refined, so that its spots are predicted where they fall.
bool keptAsItCame(const SampleRun& st, int c) {
    return st.bTooSmall[c] && st.itype > LOCAL_AVERAGE;
}

// The refined orientation, detector corrections, translations, zeros and (from the first
// component) Q-vectors go into the sample model.
void writeBack(const SampleRun& st) {
    SampCompound* samp = st.samp;
    for (int c = 0; c < st.ncomp; ++c) {
        if (keptAsItCame(st, c)) continue;
        const ZentaLSComponentPar& pc = st.par->m_parComponent[c];
        Orientation* o = samp->sc_pori(st.is, c);
        xrayc::XCMatrix<double> ort(3, 3, 0, 0);
        zentaLSOrtFromParams(pc.m_cell, pc.m_euler, &ort);
        o->setMatrix(ort);
        o->setDetPar(pc.m_detpar);
        o->setTrans(pc.m_xtltrans);
        o->zeros().az(1) = toSingle(pc.m_omgzero);
        o->zeros().az(3) = toSingle(pc.m_chizero);
        if (c != 0) continue;
        auto& smp = samp->m_Sample[static_cast<size_t>(st.is)];
        smp.m_nSatIndices = 0;
        smp.m_nTotIndices = 3;
        const double* q[3] = {pc.m_qvec0, pc.m_qvec1, pc.m_qvec2};
        for (int iq = 0; iq < std::clamp(pc.m_nqvec, 0, 3); ++iq)
            samp->s_addQ(st.is, xrayc::DVector(3, 0, q[iq][0], q[iq][1], q[iq][2]));
        samp->s_updateSubsystemTransforms(st.is, nullptr);
    }
}

// The refined parameters into every component record, whether or not they were written back;
// centre corrections with their signs reversed, the distance in centimetres.
void refinedParameters(const SampleRun& st) {
    const ZentaLSUserStuff& u = st.u;
    for (int c = 0; c < st.ncomp; ++c) {
        ZentaLSResults& r = st.results[c];
        const ZentaLSComponentPar& pc = st.par->m_parComponent[c];
        const Orientation& o = st.samp->sc_ori(st.is, c);
        for (int i = 0; i < 9; ++i) r.m_ort[i] = static_cast<float>(o.ort().az(i));
        for (int i = 0; i < 3; ++i) r.m_euler[i] = static_cast<float>(pc.m_euler[i]);
        for (int i = 0; i < 6; ++i) r.m_detpar[i] = static_cast<float>(pc.m_detpar[i]);
        for (int i = 0; i < 3; ++i) r.m_xtltrans[i] = static_cast<float>(pc.m_xtltrans[i]);
        qVectorsInto(pc, &r);
        for (int i = 0; i < 4; ++i) r.m_zeros[i] = static_cast<float>(pc.m_zeros[i]);
        r.m_zeros[1] = static_cast<float>(pc.m_omgzero);
        r.m_zeros[3] = static_cast<float>(pc.m_chizero);
        r.m_detpar[0] = -r.m_detpar[0];
        r.m_detpar[1] = -r.m_detpar[1];
        r.m_detpar[2] = static_cast<float>(pc.m_detpar[2] / xrayc::frmReducedToPix(st.pixpercm));
        r.m_fstart = static_cast<float>(u.m_fstart);
        r.m_ffinal = static_cast<float>(st.F);
        r.m_gof = static_cast<float>(st.gof);
        r.m_nrefl = u.m_npts;
        r.m_compfstart = static_cast<float>(u.m_fstart_comp(c));
        r.m_compffinal = static_cast<float>(u.m_f_comp(c));
        r.m_crysys = pc.m_crysys;
        r.m_mask = pc.m_mask;
    }
}

// The record of a component kept as it came: its orientation and, where the record carries a
// cell of its own, that cell as it came, without deviations; its status says it was held.
void heldAsItCame(const SampleRun& st, int c) {
    ZentaLSResults& r = st.results[c];
    const Orientation& o = st.samp->sc_ori(st.is, c);
    orientationInto(o, st.pixpercm, &r);
    // one common cell is the first record's, refined from the other components' spots
    if (c >= st.nCells || st.type == ALL_SINGLE_CELL) return;
    double cell[6];
    r.m_vol = static_cast<float>(geoGetCell(o.cort(), cell));
    for (int p = 0; p < 6; ++p) {
        r.m_cell[p] = static_cast<float>(cell[p]);
        r.m_cellesd[p] = r.m_cellesdcor[p] = 0.0f;
    }
    r.m_volesd = r.m_volesdcor = 0.0f;
}

}  // namespace

int zentaSampleLS(ZentaLSResultsType itype, int iComponent, int iSample, SampCompound* samp,
                  const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots,
                  ZentaLSResults* results, ZentaLSSimResults* results_sim, PINT_PUTSTRFUNC PUTSTR,
                  PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN, bool* bHeld) {
    if (iComponent < -2 || iComponent > 0) throw ZentaLSErrBadComponent(__LINE__);
    SampleRun st =
        startSample(itype, iComponent, iSample, samp, pixpercm, rlverr, iVerbosity, results);
    countObservations(st);
    // the components with too few observations are held fixed
    ZentaLSPar LSPar(st.type, itype, samp, st.is, st.bTooSmall);
    st.par = &LSPar;
    if (!warnTooFew(st, PUTLINE, PUTWARN)) {
        startingRecords(st);
        return -1;
    }
    startFromMeans(st);
    LSPar.prime();
    const SampleListing L{samp, st.is, st.ncomp, PUTLINE};
    listHeading(L, st.type, iComponent, st.nReflTot, PUTWARN);

    st.u.m_recommended = 1.0;
    st.u.m_ilsplots = iLSPlots;
    // the Monte-Carlo estimate starts from the state before the solve
    const ZentaLSUserStuff zentaUserStuffMonteCarlo(st.u);
    const ZentaLSPar LSParMonteCarlo(LSPar);
    solve(st);

    goodnessOfFit(st);
    resolutionRanges(st);
    listSettings(L, st.u, st.wave, st.relesd);
    if (iVerbosity >= 1) listReflections(L, st.u, results, st.nQRefl, st.nReflTot, st.overall);
    // a cell the data cannot determine is not a result: its deviations would read as exact
    const std::string cell = st.solved ? undeterminedCell(st) : std::string();
    if (!cell.empty()) {
        PUTLINE("");
        if (itype > LOCAL_AVERAGE) warnFiltered(st, PUTWARN);
        PUTWARN(2, true,
                "The data cannot determine the unit cell constants " + cell +
                    "; the refinement is not used.");
        startingRecords(st);
        for (int c = 0; c < st.ncomp; ++c) results[c].m_istatus = 4;
        return -2;
    }
    LSPar.retrieve();
    cellResults(st);
    runFigures(st);
    // written back when F fell below its start; listed and estimated also when it stayed there
    const bool improved = st.solved && (st.ls_ier == 0 || st.F < st.u.m_fstart);
    const bool notWorse = st.solved && (st.ls_ier == 0 || !(st.F > st.u.m_fstart));
    if (improved) writeBack(st);
    refinedParameters(st);
    for (int c = 0; c < st.ncomp; ++c) {
        if (keptAsItCame(st, c)) heldAsItCame(st, c);
        if (bHeld != nullptr) bHeld[c] = st.bTooSmall[c];
    }

    if (notWorse) {
        if (iVerbosity >= 1)
            listResults(L, iVerbosity, itype, &st.u, LSPar, results, st.bTooSmall, st.nCells,
                        pixpercm, st.F, st.gof, st.kount, st.nfiltered, st.ls_ier);
        if (itype > LOCAL_AVERAGE) {
            warnFiltered(st, PUTWARN);
            zentaLSMonteCarlo(zentaLSState().mMonteCarloPar, pixpercm, LSParMonteCarlo,
                              zentaUserStuffMonteCarlo, results, results_sim, PUTSTR, PUTLINE,
                              PUTWARN);
        }
    } else {
        PUTLINE("");
        PUTLINE("Least squares couldn't make an improvement");
        PUTLINE(xrayc::strPrintf("LS completion codes = %5d%9d", st.kount, st.ls_ier));
    }
    return 0;
}
