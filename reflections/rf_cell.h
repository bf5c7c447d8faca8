// The unit cell of one crystal component fitted to the indices and sin(theta)/lambda of the
// records of a reflection file, for work without a parameter file.
#pragma once

#include <string>

#include "xrayc/mth_lib.h"
#include "xrayc/vec_lib.h"

// Selects at most 200 well-spread reflections of component iComponent (1..8; a record's
// component is |iComponentNum|, 0 counting as 1) with no zero index and sin(theta)/lambda of
// at least 0.3 (a second pass with 0.1 when the first finds fewer than 100), fits the
// reciprocal metric tensor to 4 (sin(theta)/lambda)^2 and writes the direct cell (a, b, c in
// Angstrom, alpha, beta, gamma in degrees) into the six elements of *dCell. Returns 0, or -1
// with the reason in *sErr (cleared on entry) when fewer than 3 reflections of the component
// qualify; other failures are thrown ("RF" 13 to 17) and leave *dCell unchanged.
int rfComputeCell(const std::string& sName, const std::string& sDflt, int iComponent,
                  xrayc::XCVector<double>* dCell, std::string* sErr);

// The normal equations of the fit at the current tensor; userstuff is the
// std::vector<RfReflection> of the selected reflections. Returns 0.
int rfComputeCell_FG(xrayc::MthLSPar* pMthLSPar, int kount, std::string* errstr, void* userstuff);
