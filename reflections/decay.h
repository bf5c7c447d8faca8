// Time-decay correction: the rate at which repeated measurements of one reflection lose (or
// gain) intensity per hour of exposure, fitted as a straight line in (sin theta / lambda)^2,
// and the correction of every intensity and sigma of a reflection file by that line.
#pragma once

#include <string>

// Writes one listing line; the result is ignored.
typedef int (*DECAY_PPUTLINEFUNC)(const std::string& line);
// Writes one line of a warning; bEOW is set on its last line.
typedef int (*DECAY_PPUTWARNFUNC)(int level, bool bEOW, const std::string& line);

// Finds the check reflections of infile (runs of consecutive single-component records of one
// reflection at one detector setting, I >= sigthresh sigma), fits each one's decay rate and
// those rates against (sin theta / lambda)^2: *slope, *yintr, the number fitted in *npts and
// the range of (sin theta / lambda)^2 fitted. verbosity > 1 and > 2 add listings.
void decay(const std::string& infile, const std::string& indflt, const double& sigthresh,
           int verbosity, int* npts, double* slope, double* yintr, double* stl2min, double* stl2max,
           DECAY_PPUTLINEFUNC PUTLINE, DECAY_PPUTWARNFUNC PUTWARN);

// Copies infile to outfile with every intensity and sigma multiplied by
// 1 - (slope s^2 + yintr) t (at least 0.01) for its s = sin theta / lambda and exposure time t;
// *decaymax receives the largest departure of a spot's factor from 1. iVerbosity has no
// effect. On an error the target is left as it was.
void decayApply(const std::string& infile, const std::string& indflt, const std::string& outfile,
                const std::string& outdflt, const double& slope, const double& yintr,
                int iVerbosity, double* decaymax, DECAY_PPUTLINEFUNC PUTLINE,
                DECAY_PPUTWARNFUNC PUTWARN);

// Straight line y = yintr + slope x through the points whose residual from the unweighted line
// is below 3 sigma (when more than one is), else the weighted fit's variances and correlation
// with the unweighted line. One point gives yintr = y[0] and zeros. Returns 0.
int decayLineFit(const double* x, const double* y, const double* sigmay, int npts, double* slope,
                 double* varslope, double* yintr, double* varyintr, double* cor);
