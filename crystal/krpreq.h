// The parameter-file set-up of one integration run: reads the run's KRP file, installs the
// spatial calibration, sets the detector coordinate state (frame size, linear switch,
// unwarped beam centre) and fills the orientations of the sample model.
#pragma once

#include <string>

#include "crystal/krp_lib.h"
#include "crystal/samp_lib.h"

// Listing callbacks: line writer, warning writer (level, end of warning, text; a warning of
// several lines passes false for every line but the last).
typedef int (*PINT_PUTLINEFUNC)(const std::string& s);
typedef int (*PINT_PUTWARNFUNC)(int level, bool bEnd, const std::string& s);

// spaname: "$NULL..." (case ignored) no correction, "$KRP..." the table stored in the
// parameter file, anything else a fiducial-spot index file ("._ix"). framedist: in, the
// frame's distance in cm or -9000 and below for none; out, the file's distance in that case.
// samp must hold its sample map. Main thread only, before the run's workers start; returns 0
// and throws on every failure ("KRPREQ" codes 1 to 6 and those of the layers it calls).
int krpreq(const std::string& krpname, const std::string& spaname, const std::string& dflt,
           const std::string& framename, int nrows, int ncols, int nx_mosaic, int ny_mosaic,
           double& timeout, double* framedist, SampCompound* samp, PKRP_PUTSTRFUNC PUTSTR,
           PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// The parameter file read and checked against the sample model as krpreq reads it, without
// installing anything: a command checks its runs' files before it writes anything. Throws
// krpreq's errors.
void krpreqCheckFile(const std::string& krpname, const std::string& dflt, const SampCompound& samp);
