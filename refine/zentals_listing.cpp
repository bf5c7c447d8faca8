// The refinement's printed blocks: the inter-component constraints before integration, and the
// heading, settings, reflection summary, results and correlations of a sample's refinement.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/str_lib.h"

using namespace zentalsi;

// ---------------------------------------------------------------- constraint listing

namespace {

// The width is a minimum: 1.0 at width 12 with 7 decimals gets three leading blanks, while a value
// too long for its column pushes the rest of the line to the right.
std::string fixed(double v, int width, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
    return buf;
}

}  // namespace

// Reads one mask per sample from masks, which must have as many entries as samp has samples. A
// component with both ties set is listed under the orientation tie only, since the cell tie is
// tested in the else branch.
void zentalsPrintIntercomponentConstraints(const SampCompound& samp, const int* masks,
                                           PINT_PUTLINEFUNC putline) {
    for (int is = 0; is < samp.nSamples(); ++is) {
        const int mask = masks[is];
        // The tables of tie bits have kMaxComponents entries, so the cap keeps the index below
        // inside them.
        const int ncomp = std::min(samp.s_nComponents(is), kMaxComponents);
        const std::string s = std::to_string(is + 1);
        // Starts at 1 because the first component is the reference. Its table entry is 0, and
        // testing it would read bit 0 of the mask, which is no tie.
        for (int ic = 1; ic < ncomp; ++ic) {
            const std::string c = std::to_string(ic + 1);
            // For the second component (ic = 1) the hard tie is bit 11, so a mask of 2048 lands
            // here, and the soft tie is bit 10, so 1024 takes the branch below.
            if ((mask & (1 << iHardConstrBits[ic])) != 0) {
                putline("");
                putline("In during-integration LS:");
                putline("Orientation of component " + c + " in sample " + s +
                        " will be relative to that of first component in sample.");
                putline("Inter-component rotation matrix:");
                const xrayc::XCMatrix<double>& m = samp.sc_intercomponent(is, ic);
                for (int j = 0; j < 3; ++j) {
                    std::string line;
                    // Line j shows the flat elements 3j to 3j+2, so the second line holds 3, 4 and
                    // 5. listOrientationMatrices lays its matrices out the other way, with 0, 3
                    // and 6 on the first line.
                    for (int i = 0; i < 3; ++i) line += fixed(m.az(3 * j + i), 12, 7);
                    putline(line);
                }
                xrayc::DVector eu(3, 0);
                geoUBreak(m, &eu);
                // The angles are printed in the order 0, 2, 1 of the vector, not in storage order.
                putline("Inter-component eulerian angles:" + fixed(eu(0), 12, 4) +
                        fixed(eu(2), 12, 4) + fixed(eu(1), 12, 4));
            } else if ((mask & (1 << iSoftConstrBits[ic])) != 0) {
                putline("");
                putline("Unit cell of component " + c + " in sample " + s +
                        " will be constrained to that of first component in sample.");
            }
        }
    }
}

// ---------------------------------------------------------------- a sample's refinement listed

namespace {

// Block 18: the strongest correlations, kept in record 0 (the first ten).
void listCorrelations(const SampleListing& L, const ZentaLSPar& par, ZentaLSResults* r0) {
    L.put("Highest-magnitude correlations:");
    // The debug level widens the printed list from 10 to 60 pairs; the record still keeps no more
    // than kMaxHiCor of them.
    const int nmax = xrayc::dbgGetLevel() > 0 ? 60 : 10;
    const long long n = par.m_n;
    // Each unordered pair of parameters counts once, so 4 parameters give 6 pairs. A single
    // parameter gives none, and the loop below does not run.
    const long long npairs = (n * n - n) / 2;
    std::vector<int> found;
    for (int k = 0; k < nmax && k < npairs; ++k) {
        int pos = 0;
        // The positions found so far are passed back in so that each call yields the next
        // strongest pair. Without the push_back below, the same pair would come up every time.
        const double cor = zentaLSGetHighestCorrelation(par.m_rhs, found.data(),
                                                        static_cast<int>(found.size()), &pos);
        found.push_back(pos);
        // The position packs row and column into one integer as row * 65536 + column: 131077 is
        // row 2, column 5.
        const int i = pos / 65536, j = pos % 65536;
        const std::string line = xrayc::strPrintf(
            "%3d %8.5f %s%d / %s%d", k + 1, cor, ZENTALS_LS_NAME[par.m_map_param(i)],
            par.m_map_comp(i) + 1, ZENTALS_LS_NAME[par.m_map_param(j)], par.m_map_comp(j) + 1);
        L.put(line);
        if (k < kMaxHiCor) {
            // The rank, the value and their blanks take exactly 13 characters (3 + 1 + 8 + 1), so
            // the rest is the pair of names. A change to the format above has to change this 13
            // too. Blanks become underscores, which makes the pair a single word.
            std::string pair = line.size() > 13 ? line.substr(13) : std::string();
            std::replace(pair.begin(), pair.end(), ' ', '_');
            r0->m_fhicor[static_cast<size_t>(k)] = static_cast<float>(cor);
            r0->m_shicor[static_cast<size_t>(k)] = pair;
            r0->m_nhicor = k + 1;
        }
        // Tested after the line is printed, so the first pair at or below 0.5 in magnitude still
        // appears and ends the list: 0.9, 0.6, 0.4 gives three lines.
        if (std::fabs(cor) <= 0.5) break;
    }
    L.put("");
    // The two full matrices below are printed only when debugging is on.
    if (xrayc::dbgGetLevel() <= 0) return;
    const xrayc::XCMatrix<double>& C = par.m_rhs;
    L.put("Correlation Matrix:");
    for (int i = 0; i < n; ++i) {
        std::string line;
        // The matrix is read as covariances, and dividing by the root of the two diagonal elements
        // gives the correlation: 0.01 with variances 0.04 and 0.01 prints as 0.50. The diagonal
        // elements have to be positive.
        for (int j = 0; j < n; ++j)
            line += xrayc::strPrintf("%5.2f", C(i, j) / std::sqrt(C(j, j) * C(i, i)));
        L.put(line);
    }
    L.put("");
    L.put("Covariance Matrix:");
    for (int i = 0; i < n; ++i) {
        std::string line, v;
        for (int j = 0; j < n; ++j) {
            xrayc::strFromF(C(i, j), &v, 7, true, true, 1e-30);
            line += v + " ";
        }
        L.put(line);
    }
}

}  // namespace

namespace zentalsi {

// Blocks 1 to 3: heading, inter-component constraint notes and the component-count warning.
void listHeading(const SampleListing& L, ZentaLSType type, int iComponent, int nReflTot,
                 PINT_PUTWARNFUNC PUTWARN) {
    // The type picks the wording, and iComponent, counted from 0, is used only when one component
    // is refined. The tie notes come from the sample's own mask, and a component tied in both ways
    // gets a line in each of the two loops.
    const int S = L.isamp + 1, N = L.samp->nSamples();
    if (type == ALL_SINGLE_CELL)
        L.put(xrayc::strPrintf(
            "Orientation LS for Sample %d of %d, all components, single-cell (%d input "
            "reflections)...",
            S, N, nReflTot));
    else if (type == ALL_SEPARATE_CELLS)
        L.put(xrayc::strPrintf(
            "Orientation LS for Sample %d of %d, all components, separate cells (%d input "
            "reflections)...",
            S, N, nReflTot));
    else
        L.put(xrayc::strPrintf(
            "Orientation LS for Sample %d of %d, component %d in sample, %d in .krp/.spin "
            "file (%d input reflections)...",
            S, N, iComponent + 1, L.samp->sc_nInFile(L.isamp, 0) + 1, nReflTot));

    const int mask = L.samp->s_iMask(L.isamp);
    int highest = 0;
    // Runs over all seven tie bits, not just those of existing components, so that a tie to a
    // component the sample lacks is noticed below.
    for (int c = 1; c < 8; ++c)
        if (mask & (1 << iHardConstrBits[c])) {
            L.put(xrayc::strPrintf(
                "Component %d (in sample) orientation is relative to that of component 1", c + 1));
            highest = std::max(highest, c + 1);
        }
    for (int c = 1; c < 8; ++c)
        if (mask & (1 << iSoftConstrBits[c])) {
            L.put(xrayc::strPrintf(
                "Component %d (in sample) unit cell constants are constrained to those of "
                "component 1",
                c + 1));
            highest = std::max(highest, c + 1);
        }
    // The highest number is counted from 1 like ncomp. Bit 23 belongs to component 6, so in a
    // sample of 3 components it brings up the warning.
    if (highest > L.ncomp) {
        L.put("");
        PUTWARN(2, false, xrayc::strPrintf("WARNING: sample has only %d components.", L.ncomp));
        PUTWARN(2, true, "Constraints above for higher-numbered components will be ignored.");
        L.put("");
    }
}

// Block 4: the settings of the refinement.
void listSettings(const SampleListing& L, const ZentaLSUserStuff& u, double wave, double relesd) {
    // The frame's size and width come from the settings block of this refinement, but the filter,
    // weighting and cycle limits come from the module's state, which is shared by all refinements.
    L.put("");
    L.put(
        xrayc::strPrintf("Frame rows, columns:              %5d%5d", u.m_frameRows, u.m_frameCols));
    L.put(xrayc::strPrintf("Frame width (deg):                %10.3f", u.m_width));
    const ZentaLSSettings& set = zentaLSState().settings;
    L.put(xrayc::strPrintf("Relative SVD-filter threshold:    %10.7f",
                           static_cast<double>(set.mSvdFilt)));
    L.put(xrayc::strPrintf("Starting gradient-expansion term: %10.7f",
                           static_cast<double>(set.mMarq)));
    L.put(xrayc::strPrintf("Weighting multiplier for Z terms: %10.7f",
                           static_cast<double>(set.mZWt)));
    L.put(xrayc::strPrintf("Minimum elements to filter:       %10d", set.mSvdMin));
    L.put(xrayc::strPrintf("Maximum number of LS cycles:      %10d", set.mLimit));
    L.put(xrayc::strPrintf("Vertical tilt of beam (deg):      %10.4f", sangGetTau()));
    // Any method below 1 means weights from the file, exactly 1 means equal weights and any above
    // 1 means individual weights.
    if (set.mWtMeth < 1)
        L.put("Reflection weights will be read from pre-existing ._ma file");
    else if (set.mWtMeth == 1)
        L.put("Reflections will have equal weight in the refinement");
    else
        L.put("Individual reflection weights will be used in the refinement");
    L.put("");
    L.put(xrayc::strPrintf("Wavelength, relative uncertainty: %10.7f, %10.7lf", wave, relesd));
}

// Block 5: the reflection summary.
void listReflections(const SampleListing& L, const ZentaLSUserStuff& u, const ZentaLSResults* r,
                     const int* nInput, int nReflTot, const double* overall) {
    // The arrays nInput and r are indexed by component in the sample and need L.ncomp entries. The
    // four values of overall follow the columns of the table: worst and best resolution, then
    // lowest and highest 2-theta.
    L.put("");
    L.put("Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file");
    L.put("");
    L.put("Reflection Summary:");
    // A limit of 0 or less drops this explanation, though the column of exclusions is still
    // printed.
    if (u.m_rlverr > 0.0)
        L.put(xrayc::strPrintf(
            "'RLV.Excl' are reflections excluded after cycle 1 because RLV error exceeded "
            "%6.4f:",
            u.m_rlverr));
    L.put(" Component     Input  RLV.Excl      Used  WorstRes   BestRes   Min.2Th   Max.2Th");
    // The label counts from 1 in all three places: sample index 0, component index 1 and file
    // component index 2 print as 1.2(3).
    for (int c = 0; c < L.ncomp; ++c)
        L.put(xrayc::strPrintf(
            "    %s %9d %9d %9d %9.4f %9.4f %9.3f %9.3f", L.scf(c).c_str(), nInput[c],
            u.m_nexcl_comp(c), u.m_npts_comp(c), static_cast<double>(r[c].m_worstres),
            static_cast<double>(r[c].m_bestres), static_cast<double>(r[c].m_tthmin),
            static_cast<double>(r[c].m_tthmax)));
    // With one component the total would only repeat the line above it.
    if (L.ncomp > 1)
        L.put(xrayc::strPrintf("       All %9d %9d %9d %9.4f %9.4f %9.3f %9.3f", nReflTot,
                               u.m_nexcl, u.m_npts, overall[0], overall[1], overall[2],
                               overall[3]));
    L.put("");
}

// Block 6: the orientation matrices, at verbosity 2 and above.
void listOrientationMatrices(const SampleListing& L, int iVerbosity) {
    const SampCompound& s = *L.samp;
    const int is = L.isamp;
    if (iVerbosity >= 2) {
        for (int c = 0; c < L.ncomp; ++c) {
            if (L.ncomp == 1)
                L.put("Orientation ('UB') matrix:");
            else
                L.put(xrayc::strPrintf("Orientation ('UB') matrix (Component %s):",
                                       L.scf(c).c_str()));
            const xrayc::XCMatrix<double>& m = s.sc_ori(is, c).ort();
            // The nine elements are stored column by column, so a printed row takes every third
            // one: 0, 3, 6 on the first line.
            for (int i = 0; i < 3; ++i)
                L.put(xrayc::strPrintf("%12.7f%12.7f%12.7f", m.az(i), m.az(i + 3), m.az(i + 6)));
            L.put("");
        }
    }
}

// Blocks 7 and 8: each cell with its deviations, plain and corrected for the fit.
void listCells(const SampleListing& L, const ZentaLSResults* r, const bool* held, int nCells) {
    // nCells is the number of cells listed, which need not be the number of components. With one
    // cell only r[0] is read and the component label is left out.
    for (int k = 0; k < nCells; ++k) {
        const ZentaLSResults& rk = r[k];
        if (nCells > 1) {
            if (k > 0) L.put("");
            L.put(xrayc::strPrintf("Component %s cell and ESDs:", L.scf(k).c_str()));
        }
        L.put("         A         B         C     Alpha      Beta     Gamma           Vol");
        // One small deviation switches all three lengths, or all three angles, of this cell to an
        // extra decimal. The cell and both lines of deviations share the formats, so their columns
        // stay aligned.
        bool fineLen = false, fineAng = false;
        for (int p = 0; p < 6; ++p) {
            // The smaller of the plain and the corrected deviation decides, as both are printed. A
            // length deviation of 0.00004 would show as 0.0000 with four decimals.
            const float e = std::min(rk.m_cellesd[p], rk.m_cellesdcor[p]);
            // A deviation of exactly 0 does not count as small, since more decimals would show
            // nothing further of it.
            if (p < 3 && e > 0.0f && e < 0.0001f) fineLen = true;
            if (p >= 3 && e > 0.0f && e < 0.001f) fineAng = true;
        }
        const char* lf = fineLen ? "%10.5f" : "%10.4f";
        const char* af = fineAng ? "%10.4f" : "%10.3f";
        // Formats six cell values and a volume, and so serves both the cell and its deviations;
        // the volume keeps two decimals in each case.
        auto line = [&](const float* v, float vol) {
            std::string t;
            for (int p = 0; p < 6; ++p) {
                char b[64];
                std::snprintf(b, sizeof b, p < 3 ? lf : af, static_cast<double>(v[p]));
                t += b;
            }
            return t + xrayc::strPrintf("%14.2f", static_cast<double>(vol));
        };
        L.put(line(rk.m_cell, rk.m_vol));
        // a cell of its own that was held has no deviations from this refinement
        if (nCells > 1 && held[k]) {
            L.put(xrayc::strPrintf("Component %s was held: too few reflections to refine it",
                                   L.scf(k).c_str()));
            // Skips only this cell's deviations; the cells after it are still listed.
            continue;
        }
        L.put(line(rk.m_cellesd, rk.m_volesd));
        L.put("Corrected for goodness of fit:");
        L.put(line(rk.m_cellesdcor, rk.m_volesdcor));
    }
}

// Blocks 9 and 10: the crystal system and the parameter constraints.
void listConstraintMask(const SampleListing& L, const ZentaLSResults* r) {
    // Crystal system and mask are taken from the first record, which speaks for the whole sample
    // here.
    L.put("");
    const int cs = r[0].m_crysys;
    // The text table is indexed only for systems 0 to 9; any other number is printed with empty
    // brackets.
    L.put(xrayc::strPrintf("Crystal system constraint: %12d  (%s)", cs,
                           cs >= 0 && cs <= 9 ? crysysText[cs] : ""));
    std::string mnem = zentalsMaskToString(r[0].m_mask);
    // An empty mask has no mnemonics, so a 0 is shown in place of a blank column.
    if (mnem.empty()) mnem = "0";
    // The mask appears as mnemonics, decimal and hexadecimal: one with bits 10 and 11 set reads
    // 3072 = c00.
    L.put(xrayc::strPrintf("Parameter constraint mask: %12s  (%d = %x[hex])", mnem.c_str(),
                           r[0].m_mask, static_cast<unsigned>(r[0].m_mask)));
    // Each bit that zentalsMaskTest reports as set gets a line of its own with its mnemonic and
    // description.
    for (int b = 0; b < kNMasks; ++b) {
        std::string mn, desc;
        if (zentalsMaskTest(r[0].m_mask, b, &mn, &desc))
            L.put(xrayc::strPrintf("%37s%2s: %s", "", mn.c_str(), desc.c_str()));
    }
}

// Block 11: the modulation vectors.
void listQVectors(const SampleListing& L, const ZentaLSResults* r) {
    L.put("");
    if (r[0].m_nqvec >= 1) {
        // The three tables are indexed alike, so entry iq of each gives the vector, its deviations
        // and its corrected deviations.
        const float* q[3] = {r[0].m_qvec0, r[0].m_qvec1, r[0].m_qvec2};
        const float* qe[3] = {r[0].m_qvec0esd, r[0].m_qvec1esd, r[0].m_qvec2esd};
        const float* qc[3] = {r[0].m_qvec0esdcor, r[0].m_qvec1esdcor, r[0].m_qvec2esdcor};
        // The tables have three entries, so the count from the record is capped at 3.
        for (int iq = 0; iq < std::min(r[0].m_nqvec, 3); ++iq) {
            if (iq > 0) L.put("");
            auto v3 = [&](const std::string& label, const float* v) {
                // The label is padded and cut to 30 characters, which keeps the numbers of the
                // three lines under each other.
                L.put(xrayc::strPrintf("%-30.30s%9.6lf%12.6lf%12.6lf", label.c_str(),
                                       static_cast<double>(v[0]), static_cast<double>(v[1]),
                                       static_cast<double>(v[2])));
            };
            v3("Q-vector" + std::to_string(iq) + ":", q[iq]);
            v3("Q-vector" + std::to_string(iq) + " ESDs:", qe[iq]);
            v3("GoF-corrected ESDs:", qc[iq]);
        }
        L.put("");
    }
}

// Blocks 12 to 14: Eulerian angles, goniometer zeros, crystal translations and detector
// corrections.
void listGeometry(const SampleListing& L, const ZentaLSPar& par, const float& pixpercm) {
    // The Eulerian angles are read from the refinement's parameters in par; the zeros,
    // translations and detector corrections come from the sample's model, which must therefore be
    // up to date before this is called.
    const SampCompound& s = *L.samp;
    const int is = L.isamp;
    for (int c = 0; c < L.ncomp; ++c) {
        const std::string label =
            L.ncomp == 1 ? std::string("Eulerian angles (deg):        ")
                         : "Eulerian angles" + xrayc::strPrintf(" (deg)[%s]:", L.scf(c).c_str());
        const double* e = par.m_parComponent[c].m_euler;
        L.put(label + xrayc::strPrintf("%9.3lf%12.3lf%12.3lf", e[0], e[1], e[2]));
    }
    // The goniometer zeros and the detector corrections are shown from the first component only,
    // while translations are listed for each component.
    const Orientation& o0 = s.sc_ori(is, 0);
    L.put(xrayc::strPrintf(
        "Goniometer zeros (deg):    %12.4f*%11.4f%12.4f*%11.4f    (*=never refined)", o0.tthzero(),
        o0.omgzero(), o0.phizero(), o0.chizero()));
    if (L.ncomp == 1) {
        L.put(xrayc::strPrintf("Crystal translations (pixels):         %12.4f%12.4f%12.4f",
                               o0.xtrans(), o0.ytrans(), o0.ztrans()));
    } else {
        for (int c = 0; c < L.ncomp; ++c) {
            const Orientation& o = s.sc_ori(is, c);
            L.put(xrayc::strPrintf("Crystal translations (pixels) [%s]:%12.4f%12.4f%12.4f",
                                   L.scf(c).c_str(), o.xtrans(), o.ytrans(), o.ztrans()));
        }
    }

    L.put("");
    L.put("Detector corrections:   X-Cen    Y-Cen     Dist    Pitch     Roll      Yaw");
    // The two centre corrections are printed with their sign turned, so a stored 0.5 shows as
    // -0.5000. The distance is divided by the pixel conversion factor, and the three tilts are
    // printed as stored.
    L.put(xrayc::strPrintf("                    %9.4f%9.4f%9.4f%9.4f%9.4f%9.4f", -o0.dx(), -o0.dy(),
                           o0.dd() / xrayc::frmReducedToPix(pixpercm), o0.dpitch(), o0.droll(),
                           o0.dyaw()));
}

// Blocks 15 to 17: the refinement's statistics, the positional errors before it and the terms'.
void listFitStatistics(const SampleListing& L, int iVerbosity, ZentaLSUserStuff* u,
                       const ZentaLSResults* r, double F, double gof, int kount, int nfiltered,
                       int ls_ier) {
    L.put("");
    L.put("Refinement statistics:   StartingRes      FinalRes     GOF #Cycles #Filtered    Code");
    // Only the low 16 bits of the code are shown: 65539 prints as 3. The cast to unsigned comes
    // first, so -1 prints as 65535.
    L.put(xrayc::strPrintf("                %s  %14.5e%14.5le%8.2lf%8d%10d%8d",
                           L.ncomp == 1 ? "    " : "All:", u->m_fstart, F, gof, kount, nfiltered,
                           static_cast<int>(static_cast<unsigned>(ls_ier) & 0xFFFFu)));
    if (L.ncomp > 1)
        for (int c = 0; c < L.ncomp; ++c)
            L.put(xrayc::strPrintf("             %s:  %14.5e%14.5le%8.2lf", L.scf(c).c_str(),
                                   static_cast<double>(r[c].m_compfstart),
                                   static_cast<double>(r[c].m_compffinal),
                                   static_cast<double>(r[c].m_compgof)));

    if (iVerbosity >= 3) {
        L.put("");
        // A still frame of width 0 skips the division and keeps its values as they are.
        if (u->m_width != 0.0) {
            // Expresses the Z errors in frame widths: 0.1 at a width of 0.5 becomes 0.2. The
            // absolute width keeps the sign of the average when the width is negative. The
            // settings block itself is changed, so a second call on the same block would divide
            // again.
            u->m_avg(2) /= std::fabs(u->m_width);
            u->m_rms(2) /= std::fabs(u->m_width);
        }
        L.put(
            "Positional errors (before refinement):       ErrX    ErrY    ErrZ    RmsX    RmsY"
            "    RmsZ");
        L.put(xrayc::strPrintf(
            "                                         %8.3f%8.3f%8.3f%8.3f%8.3f%8.3f", u->m_avg(0),
            u->m_avg(1), u->m_avg(2), u->m_rms(0), u->m_rms(1), u->m_rms(2)));
    }

    L.put("");
    L.put("Overall statistics for terms in X, Y, and Z:       X               Y               Z");
    L.put(xrayc::strPrintf(" Number of nonzero-weight terms:     %15d %15d %15d", u->m_nx, u->m_ny,
                           u->m_nz));
    L.put(xrayc::strPrintf(" Average input ESD (pix, pix, deg):  %15.5f %15.5f %15.5f",
                           u->m_avesd_x, u->m_avesd_y, u->m_avesd_z));
    L.put(xrayc::strPrintf(" Goodness of fit:                    %15.5f %15.5f %15.5f", u->m_gof_x,
                           u->m_gof_y, u->m_gof_z));
    L.put("");
}

// Blocks 6 to 18: the results of a converged or not worsened refinement.
void listResults(const SampleListing& L, int iVerbosity, ZentaLSResultsType itype,
                 ZentaLSUserStuff* u, const ZentaLSPar& par, ZentaLSResults* r, const bool* held,
                 int nCells, const float& pixpercm, double F, double gof, int kount, int nfiltered,
                 int ls_ier) {
    // Prints the blocks in their fixed order. Two of the steps also write: listFitStatistics
    // rescales the Z errors in u at verbosity 3 and above, and listCorrelations fills the
    // correlation fields of the first record.
    listOrientationMatrices(L, iVerbosity);
    listCells(L, r, held, nCells);
    listConstraintMask(L, r);
    listQVectors(L, r);
    listGeometry(L, par, pixpercm);
    listFitStatistics(L, iVerbosity, u, r, F, gof, kount, nfiltered, ls_ier);
    // Correlations are listed for global refinements only, so for the other types this leaves the
    // correlation fields of r[0] untouched.
    if (itype > LOCAL_AVERAGE) listCorrelations(L, par, &r[0]);
}

}  // namespace zentalsi
