// Accumulation: the sums over a group of symmetry equivalents that the histograms bin, the
// merge of the resorted histograms, sin(theta)/lambda and the constrained cells.
#include <algorithm>
#include <cmath>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/mth_lib.h"

using namespace stat_internal;

// ---- Accumulation -----------------------------------------------------------------------

namespace {

// A member of a group for the sums: one component of 1 to 8, no satellite of a modulated
// file. Returns its component, or -1.
int memberComponent(RfFileType rftype, const RfMulti& spot) {
    // The component count is tested first, so m_rf[0] is read only where it holds a record; a spot
    // of several components adds nothing to any sum.
    if (spot.m_ncomponents != 1) return -1;
    const RfReflection& rf = spot.m_rf[0];
    const int c = fileComponent(rf);
    // The callers index arrays of 8 with the result, so a component past the eighth must be turned
    // away here.
    if (c >= 8) return -1;
    if (rftype == RF_MODULATED && rf.iHKLs.bIsSatellite()) return -1;
    return c;
}

}  // namespace

// Works in two passes: the first builds the means of the whole group and of its two halves, the
// second the scatter about the half means. Plus members 10 and 14 with a minus member 8 give
// m_fiplus 12, m_fiminus 8, m_dianom 4 and m_sobsanom sqrt((4 + 4) / 1) = 2.83. Returns the
// members counted over all components together.
int statAccumGroupSums(RfFileType rftype, const RfGroup& rfg, StatGroupSums* pg0) {
    for (int c = 0; c < 8; ++c) pg0[c].clear();
    const int n = std::clamp(rfg.m_neq, 0, RF_MAXGROUPSLOTS);
    int members = 0;
    for (int i = 0; i < n; ++i) {
        const int c = memberComponent(rftype, rfg.m_rf[i]);
        if (c < 0) continue;
        const RfReflection& rf = rfg.m_rf[i].m_rf[0];
        const double fi = rf.fI;
        const double s2 = static_cast<double>(rf.fSigma) * rf.fSigma;
        StatGroupSums& g = pg0[c];
        ++g.m_nibar;
        g.m_fibar += fi;
        // The sign of iMult alone picks the half; a multiplicity of 0 goes to the plus half.
        // statReflectionRow splits the same way and the two must stay in step.
        if (rf.iMult < 0) {
            ++g.m_niminus;
            g.m_fiminus += fi;
            g.m_siminus += s2;
        } else {
            ++g.m_niplus;
            g.m_fiplus += fi;
            g.m_siplus += s2;
        }
        ++members;
    }
    for (int c = 0; c < 8; ++c) {
        StatGroupSums& g = pg0[c];
        if (g.m_nibar > 0) g.m_fibar /= g.m_nibar;
        if (g.m_niplus > 0) g.m_fiplus /= g.m_niplus;
        if (g.m_niminus > 0) g.m_fiminus /= g.m_niminus;
        // The root of the two mean variances added. It is set only when both halves have members,
        // and statReflectionRow relies on that: a positive m_sianom is its sign that a pair
        // exists.
        if (g.m_niplus > 0 && g.m_niminus > 0) {
            g.m_dianom = g.m_fiplus - g.m_fiminus;
            g.m_sianom = std::sqrt(g.m_siplus / g.m_niplus + g.m_siminus / g.m_niminus);
        }
    }
    // A second loop is needed because the deviations are taken from the half means, which are
    // final only now. The members must be picked by the same test as in the first loop.
    for (int i = 0; i < n; ++i) {
        const int c = memberComponent(rftype, rfg.m_rf[i]);
        if (c < 0) continue;
        const RfReflection& rf = rfg.m_rf[i].m_rf[0];
        StatGroupSums& g = pg0[c];
        const bool minus = rf.iMult < 0;
        // A half with one member is its own mean; its deviation of 0 would raise m_nanom and pull
        // the scatter down.
        if ((minus ? g.m_niminus : g.m_niplus) < 2) continue;
        const double d = rf.fI - (minus ? g.m_fiminus : g.m_fiplus);
        ++g.m_nanom;
        g.m_sobsanom += d * d;
    }
    for (int c = 0; c < 8; ++c) {
        StatGroupSums& g = pg0[c];
        if (g.m_nanom > 1) g.m_sobsanom = std::sqrt(g.m_sobsanom / (g.m_nanom - 1));
    }
    return members;
}

// Unlike the group sums, this counts overlapped spots and satellites too. Entry 0 of countSamp is
// the total over all samples, entries 1 to 8 belong to the samples, and countComp is indexed from
// 0.
void statAccumCounters(const RfGroup& rfg, const SampCompound& s, RfFileType rftype,
                       StatCounters* countComp, StatCounters* countSamp) {
    const int nspots = std::clamp(rfg.m_neq, 0, RF_MAXGROUPSLOTS);
    for (int i = 0; i < nspots; ++i) {
        const RfMulti& spot = rfg.m_rf[i];
        int list[RF_MAXSPOTCOMP];
        int n = 0;
        int nsat = 0;
        bool bad = false;
        const int ncomp = std::clamp(spot.m_ncomponents, 0, RF_MAXSPOTCOMP);
        for (int j = 0; j < ncomp; ++j) {
            const RfReflection& rf = spot.m_rf[j];
            const int c = fileComponent(rf);
            if (c >= 8) {
                ++countSamp[0].m_nbad_components;
                bad = true;
                continue;
            }
            list[n++] = c;
            ++countComp[c].m_ncomponents;
            if (rftype == RF_MODULATED && rf.iHKLs.bIsSatellite()) {
                ++countComp[c].m_nsatcomponents;
                ++nsat;
            }
        }
        // One bad component takes the whole spot out of the spot counts and distributions. Its
        // good components have already been added to countComp by the loop above.
        if (bad) {
            ++countSamp[0].m_nbad_spots;
            continue;
        }
        if (n == 0) continue;
        // The spot is credited to one sample, that of its last good component; the sign of the map
        // entry plays no part.
        const int samp = std::abs(s.iMap(list[n - 1]));
        auto addSpot = [&](StatCounters& t) {
            ++t.m_nspots;
            t.m_ncomponents += n;
            if (nsat > 0) {
                ++t.m_nsatellites;
                t.m_nsatcomponents += nsat;
            }
            // Slot n - 1 stands for spots of n components: a spot of 3 adds 1 to
            // m_ndistrib_spot[2] and 3 to m_ndistrib_comp[2].
            ++t.m_ndistrib_spot[n - 1];
            t.m_ndistrib_comp[n - 1] += n;
        };
        if (samp >= 1 && samp <= 8) addSpot(countSamp[samp]);
        addSpot(countSamp[0]);
        // A component may occur twice in one spot. For the list 0, 0, 1 component 0 gets 2 in its
        // component distribution but 1 in its spot distribution.
        bool seen[8] = {};
        for (int j = 0; j < n; ++j) {
            ++countComp[list[j]].m_ndistrib_comp[n - 1];
            if (!seen[list[j]]) ++countComp[list[j]].m_ndistrib_spot[n - 1];
            seen[list[j]] = true;
        }
        // Each pair is entered once, under the component that comes first in the spot: the list 0,
        // 2 raises entry 2 of component 0 and nothing of component 2.
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) ++countComp[list[a]].m_noverlap[list[b]];
    }
}

// Makes a row that stands for one reflection, with counts of 1, so that a histogram can add it up
// as it is. The fields are filled in stages, and each early return leaves the later ones cleared.
// g must already hold the finished sums of the reflection's own component.
void statReflectionRow(bool bModulated, const RfReflection& rf, int c, const StatGroupSums& g,
                       double stl, StatHistRow* row) {
    StatHistRow& r = *row;
    r.clear();
    const double fi = rf.fI;
    const double si = rf.fSigma;
    StatHistRowBasic& b = r.m_basic[0];
    b.m_n = 1;
    b.m_fi = fi;
    b.m_si = si;
    b.m_nlt2s = fi < 2.0 * si ? 1 : 0;
    // The same factor is used for the background range in statFindRanges; changing one alone would
    // shift the values against their bins.
    b.m_bg = rf.iBgSum * 0.001;
    b.m_errx = static_cast<double>(rf.xyzObs[0]) - rf.xyzPred[0];
    b.m_erry = static_cast<double>(rf.xyzObs[1]) - rf.xyzPred[1];
    b.m_errz = static_cast<double>(rf.xyzObs[2]) - rf.xyzPred[2];
    b.m_rmsx = b.m_errx * b.m_errx;
    b.m_rmsy = b.m_erry * b.m_erry;
    b.m_rmsz = b.m_errz * b.m_errz;
    r.m_neq = g.m_nibar;
    r.m_ninfile = c;
    r.m_stl = stl;
    // For a modulated file entry 0 takes every reflection and entry 1 the main ones only. A
    // satellite stops here, since the group sums were made without satellites.
    if (bModulated) {
        if (rf.iHKLs.bIsSatellite()) return;
        r.m_basic[1] = b;
    }
    r.m_nuniq = 1;
    if (r.m_neq <= 1) return;
    r.m_nmerge = 1;
    r.m_di = fi - g.m_fibar;
    r.m_afi = std::fabs(fi);
    r.m_adi = std::fabs(r.m_di);
    r.m_adiovs = si > 0.0 ? r.m_adi / si : 0.0;
    // Written as a negation so that a NaN leaves here as well.
    if (!(g.m_sianom > 0.0)) return;
    // both halves present; a member of the minus half has a negative multiplicity
    const bool minus = rf.iMult < 0;
    const int nhalf = minus ? g.m_niminus : g.m_niplus;
    const double mean = minus ? g.m_fiminus : g.m_fiplus;
    if (nhalf >= 2) {
        r.m_adiplus = std::fabs(fi - mean);
        r.m_afiplus = std::fabs(fi);
    }
    r.m_npairs = 1;
    r.m_adianom = std::fabs(g.m_dianom);
    r.m_afianom = std::fabs(fi);
    // m_adiclus repeats m_adianom only where a scatter exists, so the two sums later run over the
    // same reflections and can be compared.
    if (g.m_sobsanom > 0.0 && (g.m_niplus >= 2 || g.m_niminus >= 2)) {
        r.m_adiclus = r.m_adianom;
        r.m_sobsanom = g.m_sobsanom;
    }
}

// Only the coverage histograms change; the others keep the figures of the first pass. Rows are
// paired by index, so both records must have been filled with the same ranges.
void statMergeHistograms(const StatAll& resorted, StatAll* all) {
    auto merge = [](const StatHistogramSet& rs, StatHistogramSet* as) {
        for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
            StatHisto& a = *as->m_p[k];
            if (!a.needsCoverage()) continue;
            const StatHisto& r = *rs.m_p[k];
            a.m_bIsMerged = true;
            a.m_ntotal_uniq = r.m_ntotal_uniq;
            for (int i = 0; i < a.m_nrows && i < STAT_MAXHISTROWS; ++i) {
                StatHistRow& ar = a.m_row[i];
                const StatHistRow& rr = r.m_row[i];
                ar.m_nuniq = rr.m_nuniq;
                ar.m_npairs = rr.m_npairs;
                // Each side picks the main-reflection entry if it has counts, else entry 0.
                StatHistRowBasic& ab = ar.m_basic[ar.m_basic[1].m_n > 0 ? 1 : 0];
                const StatHistRowBasic& rb = rr.m_basic[rr.m_basic[1].m_n > 0 ? 1 : 0];
                // The old count must be saved before it is overwritten: 80 in the first pass and
                // 100 in the re-sorted one end as m_nsinglets 80 and m_n 100. A second merge would
                // lose the 80.
                ab.m_nsinglets = ab.m_n;
                ab.m_n = rb.m_n;
            }
        }
    };
    for (int i = 0; i < 8; ++i) merge(resorted.m_hisComp[i], &all->m_hisComp[i]);
    for (int i = 0; i < 9; ++i) merge(resorted.m_hisSamp[i], &all->m_hisSamp[i]);
}

// Tries three sources in turn: the matrix of the reflection's own component, the value stored in
// the record, and the first component's matrix or a fixed one. The result is half the length of
// the reciprocal vector, so a spacing of 1 Angstrom gives 0.5.
double statSTL(const RfReflection& rf, const SampCompound& s) {
    double v[3] = {0.0, 0.0, 0.0};
    const int c = std::abs(rf.iComponentNum) - 1;
    if (c >= 0 && c < s.nTotalComponents()) {
        // The maps are read only for the first 8 components; a later or unmapped one falls back to
        // index 0.
        const int isamp = c < 8 && s.iMap(c) != 0 ? std::abs(s.iMap(c)) - 1 : 0;
        const int icomp = c < 8 && s.iComp(c) >= 1 ? s.iComp(c) - 1 : 0;
        if (isamp < static_cast<int>(s.m_Sample.size()) &&
            icomp < static_cast<int>(s.m_Sample[static_cast<size_t>(isamp)].m_Component.size()) &&
            s.sc_bHasOrientation(isamp, icomp)) {
            rf.iHKLs.toRLV(isamp, s.sc_ori(isamp, icomp).cort(), v);
            return 0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
    }
    if (rf.iSTL > 0) return rf.iSTL * 0.0001;
    static const double kFallback[9] = {0.1, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1};
    const bool first =
        !s.m_Sample.empty() && !s.m_Sample[0].m_Component.empty() && s.sc_bHasOrientation(0, 0);
    rf.iHKLs.toRLV(0, first ? s.sc_ori(0, 0).cort() : kFallback, v);
    return 0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Replaces each matrix by one with the same setting angles and a cell that obeys the crystal
// system of the sample's point group. It changes *s in place, so statStatistics passes a copy.
void statConstrainCells(SampCompound* s) {
    xrayc::XCVector<double> cell(6, 0);
    xrayc::XCVector<double> angles(3, 0);
    xrayc::XCMatrix<double> ort(3, 3, 0, 0);
    xrayc::XCMatrix<double> inv(3, 3, 0, 0);
    for (int is = 0; is < s->nSamples(); ++is) {
        const SymmPointGroup& pg = symmGetByNumber(s->s_iPointgp(is), s->s_iFriedel(is) != 0);
        for (int ic = 0; ic < s->s_nComponents(is); ++ic) {
            Orientation& o = *s->sc_pori(is, ic);
            // a component without a usable matrix (none read yet) keeps what it has: its
            // cell cannot be constrained and its matrix not inverted
            const double* a = o.cort();
            const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) -
                               a[3] * (a[1] * a[8] - a[2] * a[7]) +
                               a[6] * (a[1] * a[5] - a[2] * a[4]);
            if (!std::isfinite(det) || det == 0.0) continue;
            geoGetCell(a, cell.data());
            geoConstrain(&cell, pg.m_crysys);
            // The angles have to be read before m_ort is replaced; geoABuild then joins them with
            // the constrained cell.
            geoABreak(o.m_ort, &angles, nullptr, nullptr, nullptr, nullptr);
            geoABuild(cell, angles.az(0), angles.az(1), angles.az(2), &ort);
            inv.assign(ort);
            xrayc::mthMatInv(&inv, nullptr, nullptr);
            // The matrix and its inverse are replaced together, so that they keep matching each
            // other.
            o.m_ort.assign(ort);
            o.m_oi.assign(inv);
        }
    }
}
