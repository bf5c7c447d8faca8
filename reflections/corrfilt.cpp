// The corrected copy of a reflection file; the module's state (a spot, the histogram columns) is
// CorrfiltState s_corrfilt, written only by corrfilt().
#include "reflections/corrfilt.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "xrayc/err_lib.h"
#include "xrayc/mth_interp.h"

namespace {

const char* const Facility = "CORF";
constexpr int FacilityNumber = 2018;
constexpr int DbgLevel = 10;

// The codes of its subclasses are what a caller can tell the failures apart by: 1 for the input, 2
// for the output.
class CorrfiltErr : public xrayc::XCErr {
  public:
    CorrfiltErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class CorrfiltErrInputOpen : public CorrfiltErr {
  public:
    CorrfiltErrInputOpen(int line, const std::string& name)
        : CorrfiltErr(1, line, "Can't open input file " + name) {}
};

class CorrfiltErrOutputOpen : public CorrfiltErr {
  public:
    CorrfiltErrOutputOpen(int line, const std::string& name)
        : CorrfiltErr(2, line, "Can't open output file " + name) {}
};

// The number is right-aligned in ten columns after the label, so the summary lines up only if the
// callers pad their labels to one length. Text beyond 95 characters would be cut, not overflow.
std::string count(const char* label, int n) {
    char b[96];
    std::snprintf(b, sizeof b, "%s%10d", label, n);
    return b;
}

// The input is closed and an unfinished output abandoned however the call ends.
struct InClose {
    void operator()(RfFile* fp) const { rfClose(fp); }
};
struct OutAbandon {
    void operator()(RfFile* fp) const { delete fp; }
};

// The module's state, written only by corrfilt(): its spot and the histogram's columns, which
// keep their room from one call to the next (a spot is too large for the stack).
struct CorrfiltState {
    RfMulti spot;
    std::vector<double> xs, cors, sigs;
};
// One instance serves all calls, so two calls must not run at the same time: they would overwrite
// each other's spot and columns.
CorrfiltState s_corrfilt;

}  // namespace

int corrfilt(const std::string& infile, const std::string& indflt, const std::string& outfile,
             const std::string& outdflt, bool bFilt, const std::vector<CorrfiltHistRow>& histo,
             const double& thresh, const double& scale, int iVerbosity, CorrfiltStats* stats,
             RF_PUTLINEFUNC PUTLINE, RF_PUTWARNFUNC PUTWARN) {
    RfMulti& spot = s_corrfilt.spot;
    std::vector<double>& xs = s_corrfilt.xs;
    std::vector<double>& cors = s_corrfilt.cors;
    std::vector<double>& sigs = s_corrfilt.sigs;
    *stats = CorrfiltStats{};
    // Clearing drops the rows of the previous call but keeps the allocated room. Without it the
    // new histogram would be appended to the old one.
    xs.clear();
    cors.clear();
    sigs.clear();
    // The rows are split into columns because the interpolation below takes x and y as separate
    // arrays.
    for (const CorrfiltHistRow& r : histo) {
        xs.push_back(r.m_IOverSigma);
        cors.push_back(r.m_correlation);
        sigs.push_back(r.m_sigmaCor);
    }
    const int nrows = static_cast<int>(xs.size());

    int ier = 0;
    std::unique_ptr<RfFile, InClose> in(rfOpen(infile, indflt, "r", &ier));
    if (!in) throw CorrfiltErrInputOpen(__LINE__, infile);
    // binary correlations carry three decimals, the text forms two
    const double tol = in->m_type == RF_BINARY ? 0.001 : 0.01;
    std::unique_ptr<RfFile, OutAbandon> out(rfOpen(outfile, outdflt, "w", &ier));
    if (!out) {
        in.reset();
        throw CorrfiltErrOutputOpen(__LINE__, outfile);
    }

    PUTLINE("");
    PUTLINE((bFilt ? "Applying profile correlation filter from " : "Copying data from ") + infile +
            " to " + outfile);
    char b[200];
    // A scale that is zero, negative or not a number takes the warning branch. The copy still goes
    // on, and the LS-fit mark is still cleared further down.
    if (scale > 0) {
        std::snprintf(b, sizeof b, "Scale of %.7f will be applied to LS-fit intensities", scale);
        PUTLINE(b);
    } else {
        std::snprintf(b, sizeof b, "WARNING: Nonpositive scale for LS-fit intensities: %g", scale);
        PUTWARN(2, false, b);
        PUTWARN(2, true, "LS-fit intensities will not be separately scaled.");
    }

    bool headed = false;
    int rc;
    // A return of 0 delivers a spot. The loop ends on anything else, and the check after it tells
    // the end of the file (-1) from a failed read.
    while ((rc = rfReadMulti(in.get(), RfMask(), 0, &spot)) == 0) {
        const int n = spot.n();
        if (n > 0 && spot.m_rf[0].fCorLPAF < 0) {
            for (int i = 0; i < n; ++i) {
                RfReflection& r = spot.m_rf[i];
                // the mark is the first record's sign; a later record may already be positive
                r.fCorLPAF = std::fabs(r.fCorLPAF);
                // Both values get the same factor, so I/sigma does not change: with a scale of
                // 1.05, I = 200 and sigma = 10 become 210 and 10.5, still a ratio of 20.
                if (scale > 0) {
                    r.fI = static_cast<float>(r.fI * scale);
                    r.fSigma = static_cast<float>(r.fSigma * scale);
                }
            }
            ++stats->m_nls;
            if (n > 1) ++stats->m_nmultils;
        }
        ++stats->m_n;

        const RfReflection& r = spot.m_rf[0];
        // The sigma test also protects the division below. The strength limit is strict: with
        // sigma 10, I = 20 passes unfiltered and I = 21 is tested. With fewer than three histogram
        // rows nothing is rejected.
        if (n == 1 && bFilt && r.fSigma > 0 && r.fI > 2 * r.fSigma && nrows >= 3) {
            const double ios = static_cast<double>(r.fI) / r.fSigma;
            double ec, es;
            // Outside the table the end row's values are used as they are, so a very strong spot
            // is judged by the last row and not by an extrapolation.
            if (ios < xs.front()) {
                ec = cors.front();
                es = sigs.front();
            } else if (ios > xs.back()) {
                ec = cors.back();
                es = sigs.back();
            } else {
                const double step = 0.0;
                xrayc::mthLinearInterpolate(xs.data(), cors.data(), nrows, ios, step, 1, 1, &ec);
                xrayc::mthLinearInterpolate(xs.data(), sigs.data(), nrows, ios, step, 1, 1, &es);
            }
            // Compared at the precision the correlation is stored in, so that a correlation on
            // the bound is kept.
            const float bound = static_cast<float>(ec - (thresh * es + tol));
            // With ec 0.90, es 0.04, thresh 3 and tol 0.01 the bound is 0.90 - 0.13 = 0.77: a
            // correlation of 0.76 is rejected, one of 0.78 is kept.
            if (bound > r.fCorrel) {
                if (iVerbosity > 2) {
                    if (!headed)
                        PUTLINE(
                            "              H   K   L             I     I/Sigma    Correl  "
                            "Expected   Sigma");
                    // The heading is printed once, before the first rejected spot that is listed.
                    // At lower verbosity rejections are counted but not shown.
                    headed = true;
                    std::snprintf(b, sizeof b,
                                  "   Rejected%4d%4d%4d%#14.7g%#12.6g%10.3f%10.5f%8.5f",
                                  r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(), static_cast<double>(r.fI),
                                  ios, static_cast<double>(r.fCorrel), ec, es);
                    PUTLINE(b);
                }
                ++stats->m_nfiltered;
                // Skipping the write keeps each spot in exactly one of m_nfiltered, m_nwritten and
                // m_nbad, so at the end these three add up to m_n.
                continue;
            }
        }

        if (rfWriteSpotOrWarn(out.get(), spot, PUTWARN))
            ++stats->m_nwritten;
        else
            ++stats->m_nbad;
    }
    if (rc != -1) rfThrowSystemError(rc, Facility, "reading " + infile, __LINE__);

    in.reset();
    // release() takes the file away from OutAbandon before it is closed. Otherwise the deleter
    // would free it a second time.
    if ((rc = rfCloseSpotFile(out.release())) != 0)
        rfThrowSystemError(rc, Facility, "writing " + outfile, __LINE__);

    PUTLINE("");
    PUTLINE(count("Number of spots read:                   ", stats->m_n));
    PUTLINE(count("Number of LS-fit intensities scaled:    ", stats->m_nls));
    if (stats->m_nmultils > 0)
        PUTLINE(count("Number of full overlaps included above: ", stats->m_nmultils));
    PUTLINE(count("Number rejected due to poor spot shape: ", stats->m_nfiltered));
    PUTLINE(count("Number unwritable (I, sigma too large): ", stats->m_nbad));
    PUTLINE(count("Number written:                         ", stats->m_nwritten));
    return 0;
}
