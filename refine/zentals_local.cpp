// Averages of the local refinements made during the runs of one integration command. The
// accumulators and the model they refer to are fields of the module's state record, written only
// here.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "refine/zentals_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/str_lib.h"

using zentalsi::LocalSums;
using zentalsi::ZentaLSState;
using zentalsi::zentaLSState;

namespace {

constexpr int kUnset = -9999;  // run and frame of a result tied to neither

// Weight of a value with standard deviation esd; a missing deviation weighs 1.
float weightOf(float esd) {
    // The weight is the inverse variance: an ESD of 0.02 weighs 2500, one of 0.01 weighs 10000. An
    // angle fixed by symmetry has ESD 0 and so averages with weight 1 per result, which keeps its
    // value right but gives it a spurious ESD that tieCell clears.
    return esd > 0.0f ? 1.0f / (esd * esd) : 1.0f;
}

// Sample standard deviation of n values from their sum and sum of squares.
double deviation(double sum, double sumsq, int n) {
    if (n < 2) return 0.0;
    // For the values 10 and 12 the sums are 22 and 244, so q = (244 - 242) / 1 = 2 and the
    // deviation is 1.414.
    const double q = (sumsq - sum * sum / n) / (n - 1);
    // Rounding can leave q slightly below zero when the values are nearly equal; the test keeps
    // such a q from the square root.
    return q > 0.0 ? std::sqrt(q) : 0.0;
}

// Ties of the averaged cell by crystal system: the dependent constants take their carrier's
// value, and constants fixed by symmetry lose their ESD.
void tieCell(int crysys, float* cell, float* esd) {
    auto zero = [&](std::initializer_list<int> js) {
        for (int j : js) esd[j] = 0.0f;
    };
    // Indices 0 to 2 are the axes and 3 to 5 the angles. Cases 2, 3 and 4 leave gamma, beta and
    // alpha free respectively. Fixed angles keep their averaged value, since just their ESD is
    // cleared here.
    switch (crysys) {
        case 2:
            zero({3, 4});
            break;
        case 3:
            zero({3, 5});
            break;
        case 4:
            zero({4, 5});
            break;
        case 5:
            zero({3, 4, 5});
            break;
        case 6:
        case 7:
            // The second axis drops its own average for that of the first, so the two print
            // identically even if the inputs differed by rounding.
            cell[1] = cell[0];
            zero({1, 3, 4, 5});
            break;
        case 8:
            cell[1] = cell[2] = cell[0];
            cell[4] = cell[5] = cell[3];
            zero({1, 2, 4, 5});
            break;
        case 9:
            cell[1] = cell[2] = cell[0];
            zero({1, 2, 3, 4, 5});
            break;
        default:
            break;
    }
}

std::string cellLine(const float* v, float vol) {
    return xrayc::strPrintf("%10.4f%10.4f%10.4f%10.3f%10.3f%10.3f%14.2f", v[0], v[1], v[2], v[3],
                            v[4], v[5], vol);
}

// Eight is the extent of both dimensions of the accumulator arrays, so this must hold before an
// index reaches them or the sample model.
bool validPlace(int i) {
    return i >= 0 && i < 8;
}

}  // namespace

void ZentaLSLocal::init() {
    m_ortSum = 0.0f;
    m_cellSum = 0.0f;
    m_sdcellSum = 0.0f;
    m_detparSum = 0.0f;
    m_zerosSum = 0.0f;
    m_xtltransSum = 0.0f;
    m_cellUnwSum = 0.0;
    m_cellSqrSum = 0.0;
    m_fVolSum = m_fSDVolSum = 0.0f;
    m_dVolUnwSum = m_dVolSqrSum = 0.0;
    // The extremes start at opposite ends, so the first result with a resolution range replaces
    // them. Worst is the largest d-spacing and best the smallest, hence the maximum for one and
    // the minimum for the other.
    m_fResWorst = -1e6f;
    m_fResBest = 1e6f;
    m_fTthMin = 1e6f;
    m_fTthMax = -1e6f;
    m_npts = 0;
    m_isamp = m_icomp = 0;
}

void ZentaLSLocal::accum(int isamp, int icomp, const ZentaLSResults& r) {
    // The place is stored before a result can be rejected, so print can still name the component
    // when nothing was averaged.
    m_isamp = isamp;
    m_icomp = icomp;
    // a failed or empty refinement carries no ESD at all
    if (std::all_of(r.m_cellesdcor, r.m_cellesdcor + 6, [](float e) { return e <= 0.0f; })) return;
    // Counts accepted results; print divides the plain sums by it, so it must advance together
    // with them.
    ++m_npts;
    for (int i = 0; i < 9; ++i) m_ortSum.az(i) += r.m_ort[i];
    for (int i = 0; i < 6; ++i) m_detparSum.az(i) += r.m_detpar[i];
    for (int i = 0; i < 4; ++i) m_zerosSum.az(i) += r.m_zeros[i];
    for (int i = 0; i < 3; ++i) m_xtltransSum.az(i) += r.m_xtltrans[i];
    for (int j = 0; j < 6; ++j) {
        // Cells 10.00 with ESD 0.02 and 10.06 with ESD 0.01 weigh 2500 and 10000. The average
        // becomes 125600 / 12500 = 10.048 and its ESD sqrt(1 / 12500) = 0.0089.
        const float w = weightOf(r.m_cellesdcor[j]);
        m_cellSum.az(j) += w * r.m_cell[j];
        m_sdcellSum.az(j) += w;
        m_cellUnwSum.az(j) += r.m_cell[j];
        // The square is formed in double because deviation subtracts two large, nearly equal
        // numbers. Near 2500, the square of a 50 Angstrom axis, floats lie 0.00024 apart, more
        // than the variance 0.0001 of a 0.01 spread.
        m_cellSqrSum.az(j) += static_cast<double>(r.m_cell[j]) * r.m_cell[j];
    }
    const float wv = weightOf(r.m_volesdcor);
    m_fSDVolSum += wv;
    m_fVolSum += wv * r.m_vol;
    m_dVolUnwSum += r.m_vol;
    m_dVolSqrSum += static_cast<double>(r.m_vol) * r.m_vol;
    // A zero limit means the result has no range. Letting it in would make 0 the best resolution
    // for good, so its two-theta limits are passed over as well.
    if (r.m_bestres != 0.0f && r.m_worstres != 0.0f) {
        m_fResWorst = std::max(m_fResWorst, r.m_worstres);
        m_fResBest = std::min(m_fResBest, r.m_bestres);
        m_fTthMin = std::min(m_fTthMin, r.m_tthmin);
        m_fTthMax = std::max(m_fTthMax, r.m_tthmax);
    }
}

// Turns the sums into averages, lists them if the verbosity is above 0, and sends them to the
// client at any verbosity. With bOverall set, the accumulator holds several components of one
// sample, so values belonging to one component are left out of the listing.
void ZentaLSLocal::print(int iVerbosity, int bOverall, const SampCompound& samp,
                         PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) const {
    const int s = m_isamp + 1, c = m_icomp + 1;
    // The range test comes first, because a negative index cast to size_t would become huge.
    // Outside the model the file number, crystal system and mask fall back to 0.
    const bool inModel = validPlace(m_isamp) && validPlace(m_icomp) &&
                         static_cast<size_t>(m_isamp) < samp.m_Sample.size();
    const int f = inModel ? samp.sc_nInFile(m_isamp, m_icomp) + 1 : 0;
    // Leaving here also protects the divisions by the number of results further down.
    if (m_npts < 1) {
        if (bOverall)
            PUTWARN(
                3, true,
                xrayc::strPrintf("No overall local refinement data available for sample %d", s));
        else
            PUTWARN(3, true,
                    xrayc::strPrintf(
                        "No local refinement data available for component %d in sample %d (%d in "
                        "file)",
                        c, s, f));
        return;
    }

    float cell[6] = {}, esd[6] = {};
    bool zeroWeight = false;
    for (int j = 0; j < 6; ++j) {
        // A weight sum can be zero when the ESDs are so large that their inverse squares vanish.
        // The constant is then left at 0 and the flag stops the report below.
        if (m_sdcellSum.az(j) > 0.0f) {
            cell[j] = m_cellSum.az(j) / m_sdcellSum.az(j);
            esd[j] = std::sqrt(1.0f / m_sdcellSum.az(j));
        } else {
            zeroWeight = true;
        }
    }
    const int crysys = inModel ? samp.s_iCrysys(m_isamp) : 0;
    const int mask = inModel ? samp.s_iMask(m_isamp) : 0;
    // The ties must be applied before the volume is computed, so that it matches the cell that is
    // listed.
    tieCell(crysys, cell, esd);
    if (!(m_fSDVolSum > 0.0f) || zeroWeight) {
        PUTWARN(2, true, "Zero weight sum for one or more cell parameters");
        return;
    }

    const float n = static_cast<float>(m_npts);
    float ort[9], zeros[4], trans[3], det[6];
    for (int i = 0; i < 9; ++i) ort[i] = m_ortSum.az(i) / n;
    for (int i = 0; i < 4; ++i) zeros[i] = m_zerosSum.az(i) / n;
    for (int i = 0; i < 3; ++i) trans[i] = m_xtltransSum.az(i) / n;
    for (int i = 0; i < 6; ++i) det[i] = m_detparSum.az(i) / n;
    // The volume follows from the averaged cell, while its ESD comes from the summed weights of
    // the single volumes.
    const float vol = geoVolume(cell);
    const float volesd = std::sqrt(1.0f / m_fSDVolSum);
    float dev[6];
    for (int j = 0; j < 6; ++j)
        dev[j] = static_cast<float>(deviation(m_cellUnwSum.az(j), m_cellSqrSum.az(j), m_npts));
    const float voldev = static_cast<float>(deviation(m_dVolUnwSum, m_dVolSqrSum, m_npts));
    // Bounds the index into crysysText; the tie above uses the unbounded value, which falls to its
    // default case when unknown.
    const int crysysShown = std::clamp(crysys, 0, 9);

    if (iVerbosity > 0) {
        if (bOverall)
            PUTLINE(xrayc::strPrintf("Overall local averages, all components in sample %d", s));
        else
            PUTLINE(xrayc::strPrintf(
                "Local averages for component %d.%d(%d) (component %d in sample %d, %d in "
                "file)",
                s, c, f, c, s, f));
        PUTLINE(xrayc::strPrintf("Number of local refinements averaged: %d", m_npts));
        PUTLINE("");
        if (!bOverall) {
            PUTLINE("Averaged orientation ('UB') matrix:");
            // The matrix is stored column by column, so row j is made of elements j, j + 3 and j +
            // 6.
            for (int j = 0; j < 3; ++j)
                PUTLINE(xrayc::strPrintf("%12.7f%12.7f%12.7f", ort[j], ort[j + 3], ort[j + 6]));
            PUTLINE("");
        }
        PUTLINE("Weighted average cell constants:");
        PUTLINE("         A         B         C     Alpha      Beta     Gamma           Vol");
        PUTLINE(cellLine(cell, vol));
        PUTLINE(cellLine(esd, volesd));
        PUTLINE(xrayc::strPrintf("Std deviations of the %d input local LS results:", m_npts));
        // One result has no spread: deviation returns 0 for it, and a warning takes the place of a
        // line of zeros.
        if (m_npts < 2)
            PUTWARN(2, true, "Too few (fewer than 2) local refinements");
        else
            PUTLINE(cellLine(dev, voldev));
        PUTLINE("");
        PUTLINE("Range of reflections used:");
        PUTLINE("   Worst res    Best res  Min 2Theta  Max 2Theta");
        PUTLINE(xrayc::strPrintf("%12.4f%12.4f%12.3f%12.3f", m_fResWorst, m_fResBest, m_fTthMin,
                                 m_fTthMax));
        PUTLINE("");
        PUTLINE(xrayc::strPrintf("Crystal system constraint: %12d  (%s)", crysysShown,
                                 crysysText[crysysShown]));
        const std::string mnem = mask == 0 ? std::string("0") : zentalsMaskToString(mask);
        PUTLINE(xrayc::strPrintf("Parameter constraint mask: %12s  (%d = %x[hex])", mnem.c_str(),
                                 mask, static_cast<unsigned>(mask)));
        // Lists name and description of each constraint set in the mask, one bit position at a
        // time.
        for (int ipos = 0; ipos < 28; ++ipos) {
            std::string m, d;
            if (zentalsMaskTest(mask, ipos, &m, &d))
                PUTLINE(xrayc::strPrintf("%37s%2s: %s", "", m.c_str(), d.c_str()));
        }
        if (!bOverall) {
            if (iVerbosity > 2) {
                PUTLINE(
                    xrayc::strPrintf("Goniometer zeros (deg):    %12.4f*%11.4f%12.4f*%11.4f    "
                                     "(*=never refined)",
                                     zeros[0], zeros[1], zeros[2], zeros[3]));
                PUTLINE(xrayc::strPrintf("Crystal translations (pixels):%9s%12.4f%12.4f%12.4f", "",
                                         trans[0], trans[1], trans[2]));
            }
            PUTLINE("");
            PUTLINE("Detector corrections:   X-Cen    Y-Cen     Dist    Pitch     Roll      Yaw");
            PUTLINE(xrayc::strPrintf("                    %9.4f%9.4f%9.4f%9.4f%9.4f%9.4f", det[0],
                                     det[1], det[2], det[3], det[4], det[5]));
        }
    }

    ZentaLSResults r;
    r.clear();
    // In this record the reflection count carries the number of refinements averaged.
    r.m_nrefl = m_npts;
    std::copy(ort, ort + 9, r.m_ort);
    std::copy(cell, cell + 6, r.m_cell);
    std::copy(esd, esd + 6, r.m_cellesd);
    // The corrected-ESD fields carry the scatter between the results, and the plain ESD fields
    // those of the weighted average. A receiver must not read them as it would for a single
    // refinement.
    std::copy(dev, dev + 6, r.m_cellesdcor);
    r.m_vol = vol;
    r.m_volesd = volesd;
    r.m_volesdcor = voldev;
    r.m_worstres = m_fResWorst;
    r.m_bestres = m_fResBest;
    r.m_tthmin = m_fTthMin;
    r.m_tthmax = m_fTthMax;
    r.m_crysys = crysysShown;
    r.m_mask = mask;
    std::copy(zeros, zeros + 4, r.m_zeros);
    std::copy(trans, trans + 3, r.m_xtltrans);
    std::copy(det, det + 6, r.m_detpar);
    if (auto send = zentalsClientSenders().lsData) {
        int map[8] = {};
        if (inModel)
            for (int k = 0; k < 8; ++k) map[k] = samp.s_iCompMap(m_isamp, k);
        const int ncomp = inModel ? samp.s_nComponents(m_isamp) : 1;
        // An overall average goes out as component 0 of 1; a component's own average carries its
        // number from 1 and the sample's component count.
        send(LOCAL_AVERAGE, s, samp.nSamples(), map, bOverall ? 0 : c, bOverall ? 1 : ncomp, kUnset,
             kUnset, r);
    }
    PUTLINE("");
}

void zentaLSLocalInit() {
    // the model of an earlier command's last local refinement names no sample of this one
    zentaLSState().Loc_samp = SampCompound();
    // each accumulator starts afresh in place: a fresh set of all 72 would not fit the stack
    LocalSums& l = zentaLSState().local;
    for (int s = 0; s < 8; ++s) {
        l.Loc_overall[s].init();
        l.Loc_overall[s].m_isamp = s;
        for (int c = 0; c < 8; ++c) {
            // an accumulator that never receives a result is named by its place
            l.Loc_comp[s][c].init();
            l.Loc_comp[s][c].m_isamp = s;
            l.Loc_comp[s][c].m_icomp = c;
        }
    }
}

// Adds one run's results for a sample; results must hold an entry for each of its components. Call
// zentaLSLocalInit before the first run of a command, or sums of the previous one carry over.
void zentaLSLocalAccum(const SampCompound& samp, int isamp, const ZentaLSResults* results) {
    if (!validPlace(isamp) || results == nullptr) return;
    if (static_cast<size_t>(isamp) >= samp.m_Sample.size()) return;
    ZentaLSState& st = zentaLSState();
    // The model is kept for zentaLSLocalPrint, which gets none passed in; each later call replaces
    // it, so the listing follows the latest.
    st.Loc_samp = samp;
    const int ncomp = std::clamp(samp.s_nComponents(isamp), 0, 8);
    for (int icomp = 0; icomp < ncomp; ++icomp) {
        st.local.Loc_comp[isamp][icomp].accum(isamp, icomp, results[icomp]);
        // Each result also enters the sample's overall sums, so three runs of a two-component
        // sample give an overall count of up to 6.
        st.local.Loc_overall[isamp].accum(isamp, icomp, results[icomp]);
    }
}

void zentaLSLocalPrint(int iVerbosity, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    PUTLINE("");
    PUTLINE("Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file");
    PUTLINE("");
    const ZentaLSState& st = zentaLSState();
    const SampCompound& samp = st.Loc_samp;
    // Counts come from the stored model and are limited to the 8 by 8 accumulators.
    const int nsamp = std::clamp(samp.nSamples(), 0, 8);
    for (int s = 0; s < nsamp; ++s) {
        const int ncomp = std::clamp(samp.s_nComponents(s), 0, 8);
        for (int c = 0; c < ncomp; ++c)
            st.local.Loc_comp[s][c].print(iVerbosity, 0, samp, PUTLINE, PUTWARN);
        // With a single component the overall sums equal that component's, so the listing would
        // repeat itself.
        if (ncomp > 1) st.local.Loc_overall[s].print(iVerbosity, 1, samp, PUTLINE, PUTWARN);
    }
}
