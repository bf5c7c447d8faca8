// The global cell refinement: owns the strong-spot file while runs are integrated, then reads
// it back (thinned to a memory budget), refines every component from all strong spots of the
// data set on two working copies of the sample model and writes the new parameter files.
// Main thread only.
#pragma once

#include <string>

#include "crystal/samp_lib.h"
#include "geometry/coordlib.h"
#include "geometry/sang_lib.h"

// Creates the strong-spot file that the runs append to, saving spots of I above sigthresh
// times sigma(I). Throws when a file is already held (without an intervening globlsTerm) or
// when it cannot be created. Returns 0.
int globlsInit(const std::string& ma_name, const std::string& ma_dflt, double sigthresh);
// Opens an existing strong-spot file for a later refinement and counts its spots. Throws as
// globlsInit; a file that cannot be read stays held until globlsTerm. Returns 0.
int globlsReinit(const std::string& ma_name, const std::string& ma_dflt);
// Appends the detector-parameter record that starts a run's spots. Throws without an open
// file or when the write fails.
void globlsPutDetpar(float pixpercm, float cm_to_grid, const SampCompound& samp);
// Appends one strong reflection component (iComponent 1..8, hkl three reals, iIndices six
// integers) when fi is at least the threshold times si; 0 also for a spot not saved, else the
// system error number of a failed write. Throws without an open file. Not re-entrant.
int globlsPutRefl(int iComponent, const float* hkl, const SangAngles& sang, float fi, float si,
                  const CoordXYGeo& xy, float wx, float wy, float wz, float dpix,
                  const int* iIndices);
// The detector scales, flags and map (8 entries) of a strong-spot file's first
// detector-parameter record; configured "/PIXPERCM" and "/CMTOGRID" values (above -9000)
// replace the scales, and when both are configured the result is 0 whatever the file holds.
// Otherwise 0, or -1 for a file without such a record.
int globlsGetDetPar(const std::string& ma_name, const std::string& ma_dflt, double* pixpercm,
                    double* cm_to_grid, bool* bmulcomp, bool* bmulwant, int* imap);
// Closes and releases the held file; a status beginning "DELETE" (any case, six characters)
// also removes it, and one beginning "PARTIAL" (seven characters), given when the command that
// made the file failed, keeps what it gathered under a name of its own beside it (said in the
// listing) and leaves the file of the name as it was. Returns 0, or for any other status the
// system error number of a store that could not be completed (its name then keeps what it had).
int globlsTerm(const std::string& status);
// Copies samp into the two working models (made on first use).
int globlsSetGuesses(const SampCompound* samp);

// The refinement from the held file: crysys_in and mask hold one entry per sample (-9999 in
// the first entry: none given), bUnconstrained replaces the crystal systems by 0; nbufrefl is
// the most spots held in memory. Writes the refined model to outfile (and, for samples of
// several components, the single-cell model to outfile with "_a" appended to its name) when
// infile is a ".krp" or ".spin" file. A component with too few distinct spots to refine (a spot
// repeated in the file counts once) is held while the others refine, and written as infile
// holds it, with its deviations; the listing names it. Returns 0, or -1 with the reason in
// *errstr when no refinement was run, a sample had no component to refine, or the data cannot
// determine a cell, nothing then written. *nc_ret receives the number of components of samp.
int globls(const std::string& title, const std::string& infile, const std::string& indflt,
           const std::string& outfile, const std::string& outdflt, const SampCompound* samp,
           const int* crysys_in, const int* mask, bool bUnconstrained, double rlverr, int nbufrefl,
           int iVerbosity, int* nc_ret, std::string* errstr);

// The CONFIGURE values live in the command shell above this library, which registers its
// reader here at start-up (argument named in full, e.g. "/PIXPERCM"). Unregistered, no value
// counts as configured.
using PFGLOBLSCFGREAL = double (*)(const std::string& argname);
void globlsSetConfigSource(PFGLOBLSCFGREAL getReal);
