// Set listings: the header of a sample and its components, the distribution tables, and the
// histogram sets of a component, a sample and the whole file printed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "crystal/symm_lib.h"
#include "geometry/geo_lib.h"
#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"

using namespace stat_internal;

// ---- Set listings -----------------------------------------------------------------------

const char* const crysysText[10] = {
    "Unconstrained", "Triclinic",  "Monoclinic C-uniq", "Monoclinic B-uniq", "Monoclinic A-uniq",
    "Orthorhombic",  "Tetragonal", "Hexagonal",         "Rhombohedral",      "Cubic"};

namespace {

// Builds the component tag S.C(F) used in the tables: scf(1, 2, 3) gives "1.2(3)". It adds nothing
// to its arguments, so callers pass numbers already counted from one.
std::string scf(int s, int c, int f) {
    return xrayc::strPrintf("%d.%d(%d)", s, c, f);
}

// The values a set keeps from its "Overall" histogram and its coverage table.
struct Kept {
    // The zeros stand when no histogram with the matching label is printed. For an empty set only
    // the coverage table runs, so values from a skipped histogram go to the caller as 0.
    int n = 0, n2s = 0;
    double thmax = 0.0, fracobs = 0.0;
};

// Prints the 28 histograms of a set (only the coverage table of an empty one).
Kept printHistograms(const StatHistogramSet& h, bool bEmpty, const std::string& sTitle,
                     const std::string& subtitle, STAT_PUTLINEFUNC PUTLINE, int iInclSat, int S,
                     int C, int F) {
    // The label of each histogram decides what is taken from its result. A change of the texts
    // "Overall" or "Angstrms" where the histograms are set up would leave these values at zero
    // without any error.
    Kept k;
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) {
        // Coverage counts can include overlapping reflections, so that table may still have
        // content when the other histograms hold nothing.
        if (bEmpty && i != h.m_icoverage) continue;
        const StatHisto& one = *h.m_p[i];
        const StatOvCIF ov = one.print(sTitle, subtitle, PUTLINE, iInclSat, S, C, F);
        if (one.m_label == "Overall") {
            k.n = ov.m_n;
            k.n2s = ov.m_n2s;
        }
        if (one.m_label == "Angstrms") {
            k.thmax = ov.m_thmax;
            k.fracobs = ov.m_fracobs;
        }
    }
    return k;
}

// Lattice, point group and components of a sample.
void printSampleHeader(const SampCompound& s_constrained, int isamp, int icomp,
                       STAT_PUTLINEFUNC PUTLINE) {
    // Takes the constrained copy, so the cells listed agree with the ones the theoretical coverage
    // is computed from. An icomp of -1 is handed on and stars each component of the sample.
    PUTLINE("");
    PUTLINE("Lattice:  " + hklGetLatticeText(s_constrained.s_iLattice(isamp), true));
    symmGetByNumber(s_constrained.s_iPointgp(isamp), true).print(PUTLINE);
    statListSampleComponents(s_constrained, isamp, icomp, PUTLINE);
}

// With a single component the distribution and overlap tables would have nothing to compare, so
// they are left out unless the data are modulated.
bool wantsDistribution(const SampCompound& s, RfFileType rftype) {
    return s.nTotalComponents() > 1 || rftype == RF_MODULATED;
}

// Empty here means that the overall histogram counted no reflection. The set may still hold unique
// reflections in its coverage histogram, which setHasNothing() tests as well.
bool setIsEmpty(const StatHistogramSet& h) {
    return h.m_p[h.m_ioverall]->m_ntotal[0] < 1;
}

// Separates two cases for the printing functions: with nothing at all they write a message and
// return 0, while a set with coverage counts alone goes on and prints just that table.
bool setHasNothing(const StatHistogramSet& h) {
    return setIsEmpty(h) && h.m_p[h.m_icoverage]->m_ntotal_uniq < 1;
}

}  // namespace

void statPrintDelimLine(STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE(std::string(83, '.'));
}

// Printed right before the pass that includes satellites. The columns it names as including them
// come from the per-block sums in StatHisto::print(), which change with iInclSat; the others are
// read from the row itself and are the same in both passes.
void statPrintSatelliteLegend(STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE("");
    PUTLINE("The following histogram set includes satellites, but only in values unrelated");
    PUTLINE("to coverage and merging of symmetry equivalents. Satellites are included in the");
    PUTLINE("columns #, %<2s <I>, <#Sig>, <Bg>, ErX, ErY, ErZ, RmX, RmY and RmZ.  They are");
    PUTLINE("excluded from Pairs, Uniq, Merg, Rsym, dI/I, dI/S, R+, Ranom, Canom, and from");
    PUTLINE("the coverage histogram");
    PUTLINE("");
}

// Indices count from zero and -1 is a wildcard: isamp -1 marks nothing, and icomp -1 marks all
// components of sample isamp. The printed numbers are one higher.
void statListSampleComponents(const SampCompound& s, int isamp, int icomp,
                              STAT_PUTLINEFUNC PUTLINE) {
    PUTLINE("");
    PUTLINE("Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file");
    PUTLINE(
        "Cell constants are constrained so that consistent sin(theta) is computed for "
        "symmetry equivalents.");
    // The three cases follow the wildcards, so that the caption explains the stars that the loop
    // below will set.
    if (isamp >= 0 && icomp >= 0)
        PUTLINE("Components in the sample map (* marks current component)");
    else if (isamp < 0)
        PUTLINE("Components in the sample map");
    else
        PUTLINE("Components in the sample map (* marks components in current sample");
    PUTLINE(
        "   Component   Wanted        A        B        C    Alpha     Beta    Gamma   "
        "PointGp         Constraints");
    for (int is = 0; is < s.nSamples(); ++is) {
        for (int ic = 0; ic < s.s_nComponents(is); ++ic) {
            // The loop index never equals -1, so a global listing has no stars. With isamp 1 and
            // icomp -1, the rows 2.1, 2.2 and so on are starred.
            const char mark = is == isamp && (ic == icomp || icomp == -1) ? '*' : ' ';
            const int f = s.sc_nInFile(is, ic) + 1;
            // The cell is derived from the orientation matrix, so a component without one gets a
            // note in place of its constants. It still takes a row, which keeps the list complete.
            if (!s.sc_bHasOrientation(is, ic)) {
                PUTLINE(xrayc::strPrintf("     %d.%d(%d)%c      unit cell parameters not available",
                                         is + 1, ic + 1, f, mark));
                continue;
            }
            double cell[6];
            geoGetCell(s.sc_ori(is, ic).cort(), cell);
            const SymmPointGroup& pg = symmGetByNumber(s.s_iPointgp(is), s.s_iFriedel(is) != 0);
            // Keeps the index inside the ten entries of crysysText; a crystal system number
            // outside 0 to 9 would otherwise read beyond the array.
            const int cs = std::clamp(static_cast<int>(pg.m_crysys), 0, 9);
            PUTLINE(xrayc::strPrintf(
                "     %d.%d(%d)%c        %c%9.3f%9.3f%9.3f%9.3f%9.3f%9.3f%10s%20s", is + 1, ic + 1,
                f, mark, s.sc_bIsWanted(is, ic) ? 'Y' : 'N', cell[0], cell[1], cell[2], cell[3],
                cell[4], cell[5], pg.m_sOp.c_str(), crysysText[cs]));
        }
    }
}

// Prints three tables over the first eight components of the file: spots per component, total
// occurrences, and pairwise overlaps. Bit f of icompmask stars the component with file number f +
// 1. countComp must have eight entries, indexed by file position from zero, while countSamp[0]
// holds the totals of the "All" column.
void statPrintDistributionTables(const SampCompound& s, int icompmask,
                                 const StatCounters* countComp, const StatCounters* countSamp,
                                 STAT_PUTLINEFUNC PUTLINE) {
    std::string label[8];
    char mark[8];
    int nbits = 0;
    for (int f = 0; f < 8; ++f) {
        // The sign of the map entry is dropped so that the label shows a plain sample number.
        label[f] = scf(std::abs(s.iMap(f)), s.iComp(f), f + 1);
        // The shift binds tighter than the mask, so this tests bit f. A mask of 5, binary 101,
        // stars the components 1 and 3 and leaves nbits at 2.
        mark[f] = (icompmask >> f & 1) != 0 ? '*' : ' ';
        nbits += mark[f] == '*' ? 1 : 0;
    }
    // The number of stars tells which kind of set is being printed: one for a single component,
    // several for a sample, none for the global set. A sample with one starred component therefore
    // gets the single-component wording.
    const char* band =
        nbits == 1
            ? "                    ___________Sample Component (current component marked with "
              "'*')_______________"
        : nbits > 1
            ? "                    ______Sample Component (components in current sample marked "
              "with '*')_________"
            : "                    _________________________________Sample "
              "Component_______________________________";
    std::string columns = "#SpotComponents    All     ";
    for (int f = 0; f < 8; ++f) columns += "  " + label[f] + mark[f];

    // Both distribution tables share this layout and differ just in the counter array read. Row k
    // stands at index k - 1, so each array needs at least twelve entries.
    auto table = [&](const char* heading, bool spots) {
        PUTLINE("");
        PUTLINE(heading);
        PUTLINE("");
        PUTLINE(band);
        PUTLINE(columns);
        for (int k = 1; k <= 12; ++k) {
            const int all =
                spots ? countSamp[0].m_ndistrib_spot[k - 1] : countSamp[0].m_ndistrib_comp[k - 1];
            std::string line = xrayc::strPrintf("%11d", k) + xrayc::strPrintf("%11d   ", all);
            for (int f = 0; f < 8; ++f)
                line += xrayc::strPrintf(" %8d", spots ? countComp[f].m_ndistrib_spot[k - 1]
                                                       : countComp[f].m_ndistrib_comp[k - 1]);
            PUTLINE(line);
        }
    };
    PUTLINE("");
    PUTLINE("Distribution of Sample Components:");
    table("                              Number of Spots in Which Each Sample Component Occurs",
          true);
    table("                                  Total Occurrences of Each Sample Component", false);

    PUTLINE("");
    PUTLINE(nbits == 1  ? "Occurrences of overlaps between sample components (current component "
                          "marked with '*'):"
            : nbits > 1 ? "Occurrences of overlaps between sample components (those in current "
                          "sample marked with '*'):"
                        : "Occurrences of overlaps between sample components:");
    PUTLINE("");
    std::string head = "                             and  ";
    for (int f = 0; f < 8; ++f) head += " " + label[f] + mark[f];
    PUTLINE(head);
    PUTLINE("Between component");
    // Prints the upper triangle of the overlap matrix, since the pair f, g is the same as g, f.
    for (int f = 0; f < 8; ++f) {
        std::string line = xrayc::strPrintf("%13s%c%18s", label[f].c_str(), mark[f], "");
        // Moves the first count under its own column, eight characters for each column skipped:
        // the row of the third component starts after 16 blanks. The width matches a label such as
        // " 1.1(1)" with its mark.
        line += std::string(static_cast<size_t>(8 * f), ' ');
        line += xrayc::strPrintf("%8d", countComp[f].m_noverlap[f]);
        // An overlap may have been counted under either component of the pair, so both entries are
        // added: 3 in one and 4 in the other print as 7. The diagonal entry above is taken once.
        for (int g = f + 1; g < 8; ++g)
            line +=
                xrayc::strPrintf("%8d", countComp[g].m_noverlap[f] + countComp[f].m_noverlap[g]);
        PUTLINE(line);
    }
}

// Prints the set of one component and returns 1, or returns 0 after a short message when it has no
// reflections or is unwanted. Counts and flags come from s, cells and theoretical coverage from
// s_constrained. The summary values are stored in s, and just when the histograms were printed.
int statPrintComponentHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                   StatHistogramSet& h, const StatCounters* countComp,
                                   const StatCounters* countSamp, SampCompound& s,
                                   const SampCompound& s_constrained, RfFileType rftype, int isamp,
                                   int icomp, STAT_PUTLINEFUNC PUTLINE) {
    // Printed numbers count from one, while isamp and icomp stay zero-based for the lookups.
    const int S = isamp + 1, C = icomp + 1, N = s.nSamples();
    const int F = s.sc_nInFile(isamp, icomp) + 1;
    const bool wanted = s.sc_bIsWanted(isamp, icomp);
    const bool bEmpty = setIsEmpty(h);
    const char* name = trimmedName.c_str();
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE(sTitle);
    // Tested before the wanted flag, so an unwanted component without data is reported as having
    // no reflections, not as being held back.
    if (setHasNothing(h)) {
        PUTLINE(xrayc::strPrintf(
            "Histograms have no reflections for %scomponent %d in sample %d (component "
            "%d in %s)",
            wanted ? "" : "unwanted ", C, S, F, name));
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    // Leaves before the theoretical coverage is computed and before anything is stored in s, so an
    // unwanted component does not alter the summary values.
    if (!wanted) {
        PUTLINE(xrayc::strPrintf(
            "Input file contains reflections for component %d in sample %d (component %d "
            "in %s)",
            C, S, F, name));
        PUTLINE(
            "Component is marked 'unwanted' in the sample map.  Histograms will not be "
            "output.");
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    PUTLINE(xrayc::strPrintf("Statistics for sample %d of %d in %s", S, N, name));
    if (bEmpty) {
        PUTLINE(xrayc::strPrintf(
            "Histograms have no non-overlapping reflections for %scomponent %d in sample "
            "%d (component %d in %s)",
            "", C, S, F, name));
        PUTLINE("Only coverage histogram will be printed");
    }
    printSampleHeader(s_constrained, isamp, icomp, PUTLINE);
    if (wantsDistribution(s, rftype)) {
        const int f = F - 1;
        // The tables show eight components. One further on in the file gets an empty mask, hence
        // no star, and the check also keeps the shift in range. File component 3 gives f = 2 and
        // mask 4.
        const int mask = f >= 0 && f < 8 ? 1 << f : 0;
        statPrintDistributionTables(s, mask, countComp, countSamp, PUTLINE);
    }
    // Must come before printHistograms(), because the coverage table divides by the theoretical
    // counts of its rows. One call serves both passes of a modulated set.
    h.m_p[h.m_icoverage]->computeTheoretical(s_constrained, isamp, icomp);
    Kept k;
    const std::string tail =
        xrayc::strPrintf(":  component %d in sample %d (component %d in %s)", C, S, F, name);
    const std::string who = xrayc::strPrintf(" ...%d.%d(%d)", S, C, F);
    // countSamp is indexed by the one-based sample number, entry 0 being the whole file. The limit
    // on S comes first in the condition, so no entry past 8 is read.
    if (rftype == RF_MODULATED && S <= 8 && countSamp[S].m_nsatellites > 0) {
        PUTLINE("");
        PUTLINE("The following histogram set excludes satellites from all calculations.");
        // The result of this pass is dropped; the summary values are taken from the pass with
        // satellites below.
        printHistograms(h, bEmpty, sTitle, who + ", no satellites" + tail, PUTLINE, -1, S, C, F);
        PUTLINE("");
        statPrintDelimLine(PUTLINE);
        PUTLINE(sTitle);
        statPrintSatelliteLegend(PUTLINE);
        // The argument 1 marks the pass with satellites, -1 the pass without them and 0 a set that
        // needs no distinction. In the main tables 0 and 1 read the same block of sums.
        k = printHistograms(h, bEmpty, sTitle, who + ", with satellites" + tail, PUTLINE, 1, S, C,
                            F);
    } else {
        k = printHistograms(h, bEmpty, sTitle, who + tail, PUTLINE, 0, S, C, F);
    }
    // The same four values go to the component, its sample and the whole file. The sample and
    // global functions hand their own values to the upper levels, so the order in which sets are
    // printed matters there.
    s.sc_setOv(isamp, icomp, k.n, k.n2s, k.thmax, k.fracobs);
    s.s_setOv(isamp, k.n, k.n2s, k.thmax, k.fracobs);
    s.setOv(k.n, k.n2s, k.thmax, k.fracobs);
    return 1;
}

// Works like the component version but for all components of one sample together. There is no test
// of the wanted flag, and no component entry is stored at the end.
int statPrintSampleHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                StatHistogramSet& h, const StatCounters* countComp,
                                const StatCounters* countSamp, SampCompound& s,
                                const SampCompound& s_constrained, RfFileType rftype, int isamp,
                                STAT_PUTLINEFUNC PUTLINE) {
    const int S = isamp + 1, N = s.nSamples();
    const bool bEmpty = setIsEmpty(h);
    const char* name = trimmedName.c_str();
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE(sTitle);
    if (setHasNothing(h)) {
        PUTLINE(
            xrayc::strPrintf("Overall histograms for sample %d of %d have no reflections", S, N));
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    PUTLINE(xrayc::strPrintf("Combined statistics for all components in sample %d of %d in %s", S,
                             N, name));
    if (bEmpty) {
        PUTLINE(xrayc::strPrintf(
            "Overall histograms for sample %d of %d have no non-overlapping reflections", S, N));
        PUTLINE("Only coverage histogram will be printed");
    }
    printSampleHeader(s_constrained, isamp, -1, PUTLINE);
    if (wantsDistribution(s, rftype)) {
        // Collects one bit for each component of the sample that falls in the eight columns: file
        // positions 0 and 2 give 1 | 4 = 5. Positions outside the range are skipped.
        int mask = 0;
        for (int ic = 0; ic < s.s_nComponents(isamp); ++ic) {
            const int f = s.sc_nInFile(isamp, ic);
            if (f >= 0 && f < 8) mask |= 1 << f;
        }
        statPrintDistributionTables(s, mask, countComp, countSamp, PUTLINE);
    }
    // The component index -1 asks for the sample as a whole, and the rows must be filled before
    // the coverage table is printed.
    h.m_p[h.m_icoverage]->computeTheoretical(s_constrained, isamp, -1);
    const std::string tail = xrayc::strPrintf(
        "combined statistics for all components in sample %d of %d in %s", S, N, name);
    Kept k;
    if (rftype == RF_MODULATED && S <= 8 && countSamp[S].m_nsatellites > 0) {
        PUTLINE("");
        PUTLINE("The following histogram set excludes satellites from all calculations.");
        PUTLINE("");
        // Component and file number are passed as 0, which tells the receiver of the values that
        // the set belongs to no single component.
        printHistograms(h, bEmpty, sTitle, " ...no satellites:  " + tail, PUTLINE, -1, S, 0, 0);
        statPrintSatelliteLegend(PUTLINE);
        k = printHistograms(h, bEmpty, sTitle, " ...with satellites:  " + tail, PUTLINE, 1, S, 0,
                            0);
    } else {
        k = printHistograms(h, bEmpty, sTitle, " ..." + tail, PUTLINE, 0, S, 0, 0);
    }
    s.s_setOv(isamp, k.n, k.n2s, k.thmax, k.fracobs);
    s.setOv(k.n, k.n2s, k.thmax, k.fracobs);
    return 1;
}

// Prints the set that combines all samples. It follows the same path as the other two, with -1 as
// sample and component for the lookups and 0 for the numbers passed with the values.
int statPrintGlobalHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                StatHistogramSet& h, const StatCounters* countComp,
                                const StatCounters* countSamp, SampCompound& s,
                                const SampCompound& s_constrained, RfFileType rftype,
                                STAT_PUTLINEFUNC PUTLINE) {
    const int T = s.nTotalComponents(), N = s.nSamples();
    const char* sampleWord = N > 1 ? "samples" : "sample";
    const bool bEmpty = setIsEmpty(h);
    const char* name = trimmedName.c_str();
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE(sTitle);
    if (setHasNothing(h)) {
        PUTLINE(xrayc::strPrintf(
            "Global histograms for all %d components in %d %s have no reflections in %s", T, N,
            sampleWord, name));
        statPrintDelimLine(PUTLINE);
        return 0;
    }
    PUTLINE("Overall combined statistics including all components in all samples in " +
            trimmedName);
    if (bEmpty) {
        PUTLINE(xrayc::strPrintf(
            "Global histograms for all %d components in %d %s have no non-overlapping "
            "reflections in %s",
            T, N, sampleWord, name));
        PUTLINE("Only coverage histogram will be printed");
    }
    statListSampleComponents(s_constrained, -1, -1, PUTLINE);
    // A mask of 0 leaves all columns without a star and selects the neutral headings.
    if (wantsDistribution(s, rftype))
        statPrintDistributionTables(s, 0, countComp, countSamp, PUTLINE);
    h.m_p[h.m_icoverage]->computeTheoretical(s_constrained, -1, -1);
    // Counts the wanted components for the subtitle. With 3 wanted out of 4 it reads "3 wanted
    // components"; the word is left out when all are wanted.
    int W = 0;
    for (int is = 0; is < N; ++is)
        for (int ic = 0; ic < s.s_nComponents(is); ++ic) W += s.sc_bIsWanted(is, ic) ? 1 : 0;
    const std::string count = xrayc::strPrintf(
        "overall combined statistics for %d %s %s, %d %s in %s", W, W < T ? "wanted" : "",
        W > 1 ? "components" : "component", N, sampleWord, name);
    Kept k;
    // Entry 0 of countSamp covers the whole file, so no limit on the sample number is needed here.
    if (rftype == RF_MODULATED && countSamp[0].m_nsatellites > 0) {
        PUTLINE("");
        PUTLINE("The following histogram set excludes satellites from all calculations.");
        PUTLINE("");
        printHistograms(h, bEmpty, sTitle, " ...no satellites: " + count, PUTLINE, -1, 0, 0, 0);
        statPrintSatelliteLegend(PUTLINE);
        k = printHistograms(h, bEmpty, sTitle, " ...with satellites: " + count, PUTLINE, 1, 0, 0,
                            0);
    } else {
        k = printHistograms(h, bEmpty, sTitle, " ..." + count, PUTLINE, 0, 0, 0, 0);
    }
    // Only the file level is stored; the values of samples and components stay as their own sets
    // left them.
    s.setOv(k.n, k.n2s, k.thmax, k.fracobs);
    return 1;
}
