// The copy of a run's reflection file that follows the integration: LS-fit intensities put on
// the scale of the others, and single reflections whose spot shape correlates poorly with the
// model profile, for their strength, left out.
#pragma once

#include <string>
#include <vector>

#include "reflections/rf_spotout.h"

// The expected spot-shape correlation and its spread at one I/sigma.
struct CorrfiltHistRow {
    double m_IOverSigma;
    double m_correlation;
    double m_sigmaCor;
};

// The counts of one call.
struct CorrfiltStats {
    int m_n;          // spots read
    int m_nls;        // spots with LS-fit intensities
    int m_nmultils;   // of those, spots of several components
    int m_nfiltered;  // spots rejected for poor spot shape
    int m_nbad;       // spots the output form cannot hold
    int m_nwritten;   // spots written
};

// Copies infile to outfile spot by spot. Every spot whose first record carries the LS-fit mark
// (a negative fCorLPAF) has the mark cleared in all its records and, for a positive scale, I
// and sigma multiplied by scale. With bFilt, a single reflection with sigma > 0, I > 2 sigma
// is left out when its fCorrel lies below the expectation at its I/sigma (histo, rows in
// increasing I/sigma, at least 3, held at the end rows outside them) less thresh expected
// sigmas and a tolerance (0.001 for a binary input, else 0.01). The output replaces outfile
// only when complete. Returns 0; failures are thrown ("CORF": 1 the input, 2 the output cannot
// be opened; a failed read or write is the system's error).
int corrfilt(const std::string& infile, const std::string& indflt, const std::string& outfile,
             const std::string& outdflt, bool bFilt, const std::vector<CorrfiltHistRow>& histo,
             const double& thresh, const double& scale, int iVerbosity, CorrfiltStats* stats,
             RF_PUTLINEFUNC PUTLINE, RF_PUTWARNFUNC PUTWARN);
