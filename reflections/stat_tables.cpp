// Printed tables: one histogram printed as its table of rows with its totals.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/str_lib.h"

using namespace stat_internal;

// ---- Printed tables ---------------------------------------------------------------------

StatOvCIF StatHisto::print(const std::string& title, const std::string& subtitle,
                           STAT_PUTLINEFUNC PUTLINE, int iInclSat, int iSample, int iComponent,
                           int iInFile) const {
    // Comes before the first line is put out, since the finished rows are handed to a sender at
    // the end.
    requireSenders();
    // The row width of the array that is sent. It must agree with the initializer list of row
    // below and with what the receiver expects, so a new column means a change in all three
    // places.
    constexpr int kValues = 22;
    StatOvCIF ov;
    // Keeps the loop inside m_row. A negative count would also turn into a huge size when the
    // vector is allocated.
    const int nrows = std::clamp(m_nrows, 0, STAT_MAXHISTROWS);
    // Block 1 holds the sums without satellites, block 0 the sums used for the other passes.
    const int blk = iInclSat < 0 ? 1 : 0;
    std::vector<double> values(static_cast<size_t>(nrows) * kValues);
    PUTLINE("");
    if (!title.empty()) PUTLINE(title);
    if (!subtitle.empty()) PUTLINE(subtitle);
    PUTLINE(heading(m_label) +
            "      #  Pairs   Uniq   Merg %<2s       <I> <#Sig>    <Bg>  Rsym   dI/I dI/s    R+ "
            "Ranom Canom ErX ErY ErZ RmX RmY RmZ");
    for (int i = 0; i < nrows; ++i) {
        const StatHistRow& r = m_row[i];
        const StatHistRowBasic& B = r.m_basic[blk];
        const int n = B.m_n;
        // Divisor of at least 1, so that a row without reflections prints zeros instead of
        // dividing by zero.
        const double D = std::max(n, 1);
        // With 30 of 200 reflections below two sigma this gives 15.0.
        const double lt2s = 100.0 * B.m_nlt2s / D;
        const double meanI = n < 1 ? 0.0 : B.m_fi / n;
        // Ratio of the two sums, not a mean of single ratios: 5000 over 250 gives 20.
        const double nsig = B.m_si > 0.0 ? B.m_fi / B.m_si : 0.0;
        const double bg = B.m_bg / D;
        const double rsym = ratio(r.m_adi, r.m_afi);
        // A sum of intensities near zero would blow up the quotient, so it yields 0. The absolute
        // value lets the sign of m_di alone decide the sign of the result.
        const double dIOvI = std::fabs(B.m_fi) < 1e-6 ? 0.0 : r.m_di / std::fabs(B.m_fi);
        const double dIOvS = r.m_adiovs / std::max(r.m_nmerge, 1);
        const double rplus = ratio(r.m_adiplus, r.m_afiplus);
        const double ranom = ratio(r.m_adianom, r.m_afianom);
        const double canom = ratio(r.m_adiclus, r.m_sobsanom);
        const double err[3] = {B.m_errx / D, B.m_erry / D, B.m_errz / D};
        const double sums[3] = {B.m_rmsx, B.m_rmsy, B.m_rmsz};
        double rms[3];
        // Root of the mean square: a sum of 8 over 200 reflections gives 0.2. Sums that are not
        // positive print as 0.
        for (int j = 0; j < 3; ++j) rms[j] = sums[j] > 0.0 ? std::sqrt(sums[j] / D) : 0.0;

        // The field widths from here on follow the heading text above; changing one without the
        // other moves the columns apart.
        std::string line = xRule(rowx(i));
        for (int k : {n, r.m_npairs, r.m_nuniq, r.m_nmerge}) putInt(&line, k, 7);
        xrayc::strAppendFixed(&line, lt2s, 5, 1);
        line += meanRule(meanI);
        // Above 999 the decimals are dropped: 1234.56 with two decimals would fill all seven
        // characters and run into the column before it.
        xrayc::strAppendFixed(&line, nsig, 7, nsig <= 999.0 ? 2 : 0);
        xrayc::strAppendFixed(&line, bg, 8, 2);
        xrayc::strAppendFixed(&line, rsym, 6, 3);
        xrayc::strAppendFixed(&line, dIOvI, 7, 3);
        xrayc::strAppendFixed(&line, dIOvS, 5, 1);
        xrayc::strAppendFixed(&line, rplus, 6, 3);
        xrayc::strAppendFixed(&line, ranom, 6, 3);
        xrayc::strAppendFixed(&line, canom, 6, 2);
        for (double e : err) line += fourRule(e);
        for (double e : rms) line += fourRule(e);
        PUTLINE(line);

        // The first row of the "Overall" histogram supplies the counts that printHistograms()
        // keeps. With 200 reflections and 30 below two sigma, m_n2s becomes 170.
        if (i == 0 && m_label == "Overall") {
            ov.m_n = static_cast<int>(D);
            ov.m_n2s = static_cast<int>(D) - B.m_nlt2s;
        }
        const double row[kValues] = {rowx(i),
                                     rowx(i + 1),
                                     double(n),
                                     double(r.m_npairs),
                                     double(r.m_nuniq),
                                     double(r.m_nmerge),
                                     lt2s,
                                     meanI,
                                     nsig,
                                     bg,
                                     rsym,
                                     dIOvI,
                                     dIOvS,
                                     rplus,
                                     ranom,
                                     canom,
                                     err[0],
                                     err[1],
                                     err[2],
                                     rms[0],
                                     rms[1],
                                     rms[2]};
        // Rows lie one after the other in the flat array, so row 2 starts at element 44.
        std::copy(row, row + kValues, values.begin() + static_cast<long>(i) * kValues);
    }
    statState().sendHisto(subtitle, m_label, values.data(), nrows, kValues, iSample, iComponent,
                          iInFile, iInclSat);
    // Closes the table with the upper limit of the last row, as each line shows just its lower
    // one.
    PUTLINE(xRule(rowx(nrows)));
    return ov;
}

// Most columns are running totals from the first row down to the current limit, while Rshell,
// #Sigma and %<2s describe the single shell. The theoretical counts must already be in the rows,
// which the set printing functions see to with computeTheoretical().
StatOvCIF StatHisto_Coverage::print(const std::string& title, const std::string& subtitle,
                                    STAT_PUTLINEFUNC PUTLINE, int iInclSat, int iSample,
                                    int iComponent, int iInFile) const {
    requireSenders();
    constexpr int kValues = 12;
    StatOvCIF ov;
    const int nrows = std::clamp(m_nrows, 0, STAT_MAXHISTROWS);
    std::vector<double> values(static_cast<size_t>(nrows) * kValues);
    PUTLINE("");
    PUTLINE("Coverage Statistics");
    if (!title.empty()) PUTLINE(title);
    if (!subtitle.empty()) PUTLINE(subtitle);
    if (m_bIsMerged) {
        PUTLINE("");
        PUTLINE(
            "Overlapping reflections are included below in quantities related to coverage, "
            "but not");
        PUTLINE(
            "in intensity-related quantities.  Specifically, #Obs, %Compl, Redund, Pairs, "
            "and %Pairs");
        PUTLINE("include overlapping reflections;  Rsym, Rshell, #Sigma, and %<2s do not.");
        PUTLINE("");
    }
    PUTLINE(std::string(59, ' ') + ".......Shell......");
    PUTLINE(heading(m_label) +
            "   #Obs Theory %Compl Redund   Rsym Pairs %Pairs Rshell #Sigma %<2s");
    // Wide integers hold the totals over all rows and match the %lld fields below.
    long long sumN = 0, sumPairs = 0, sumUniq = 0;
    double sumAdi = 0.0, sumAfi = 0.0;
    double pctCompl = 0.0;
    for (int i = 0; i < nrows; ++i) {
        const StatHistRow& r = m_row[i];
        // Prefers the sums without satellites and falls back to block 0 in a row where that block
        // is empty, independent of iInclSat.
        const StatHistRowBasic& B = r.m_basic[r.m_basic[1].m_n >= 1 ? 1 : 0];
        sumN += B.m_n;
        sumAdi += r.m_adi;
        sumAfi += r.m_afi;
        sumPairs += r.m_npairs;
        sumUniq += r.m_nuniq;
        const double upper = rowx(i + 1);
        const int theory = r.m_ntheory;
        // The unique count is a running total and is divided by this row's theoretical count,
        // which therefore has to be cumulative too. 450 found of 500 gives 90; the result is
        // capped at 100, and a theoretical count of 0 gives 0.
        pctCompl = theory != 0 ? std::min(100.0 * sumUniq / theory, 100.0) : 0.0;
        // Observations per unique reflection so far: 1800 over 450 prints as 4.00.
        const double redund = static_cast<double>(sumN) / std::max(sumUniq, 1LL);
        const double rsym = ratio(sumAdi, sumAfi);
        const double pairsPct = theory != 0 ? std::min(100.0 * sumPairs / theory, 100.0) : 0.0;
        const double rshell = ratio(r.m_adi, r.m_afi);
        const double nsig = B.m_si > 0.0 ? B.m_fi / B.m_si : 0.0;
        // In merged data m_n can include overlapping reflections, which %<2s leaves out, so the
        // singlets serve as divisor there.
        const int d = std::max(m_bIsMerged ? B.m_nsinglets : B.m_n, 1);
        const double lt2s = 100.0 * B.m_nlt2s / d;
        PUTLINE(xrayc::strPrintf(" to%7.3f", upper) +
                xrayc::strPrintf("%7lld%7d%7.2f%7.2f%7.3f%6lld%7.2f%7.3f%7.2f%5.1f", sumUniq,
                                 theory, pctCompl, redund, rsym, sumPairs, pairsPct, rshell, nsig,
                                 lt2s));
        const double row[kValues] = {rowx(i), upper, double(sumUniq),  double(theory), pctCompl,
                                     redund,  rsym,  double(sumPairs), pairsPct,       rshell,
                                     nsig,    lt2s};
        std::copy(row, row + kValues, values.begin() + static_cast<long>(i) * kValues);
    }
    statState().sendCover("Coverage " + subtitle, values.data(), nrows, kValues, iSample,
                          iComponent, iInFile, iInclSat);
    // pctCompl still holds the value of the last row, which covers the full range: 90 becomes 0.9.
    // The counts m_n and m_n2s are not set here; they come from the "Overall" histogram.
    ov.m_fracobs = nrows > 0 ? pctCompl / 100.0 : 0.0;
    ov.m_thmax = thmax();
    return ov;
}
