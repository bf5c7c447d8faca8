// Per-component and per-sample lists of the multi-sample commands: validators for sample
// maps, refinement masks, point groups and lattice types, the parse functions the handlers
// call, and the test of a sample map against the other per-sample lists.
#pragma once

#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "shell/cmdpool.h"
#include "xrayc/vec_lib.h"

struct PgmListOfMasksUserData {
    std::vector<int> m_vals;
    int m_nfound = 0;
    int m_minvals = 0;
};

struct PgmListOfPtGpsUserData {
    std::vector<SymmPointGroup> m_vals;
    int m_nfound = 0;
    int m_minvals = 0;
};

// Validators (0: valid; negative: minus the position of the first bad entry, reason in
// errstr). Each takes the user data named in its comment.
int pgmSMAPValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                     void* userdata);  // CmdListOfIntUserData; "$KRP" is accepted too
int pgmListOfMasksValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                            void* userdata);  // PgmListOfMasksUserData
int pgmListOfPtGpsValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                            void* userdata);  // PgmListOfPtGpsUserData
int pgmListOfLattValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                           void* userdata);  // CmdListOfEnumUserData: m_lo, m_hi, m_minvals

// Parse functions: the number of entries of a valid list, below 1 for an invalid one (reason
// in errstr); the values are filled up to the fill count by repeating the previous one.
int pgmParseListOfInt(const std::string& list, int lo, int hi, std::string* errstr,
                      std::vector<int>* vals, int minvals);
// Fills the first eight elements of smap (which must hold eight); "$KRP" gives 1 and leaves
// smap as it was.
int pgmParseSMap(const std::string& list, std::string* errstr, xrayc::XCVector<int>* smap);
int pgmParseListOfMasks(const std::string& list, std::string* errstr, std::vector<int>* vals,
                        int minvals);
int pgmParseListOfPtGps(const std::string& list, std::string* errstr,
                        std::vector<SymmPointGroup>* vals, int minvals);
int pgmParseListOfLatt(const std::string& list, std::string* errstr, std::vector<int>* vals,
                       int minvals, int lo, int hi);

// Raises when the first nSMap entries of smap do not number the samples from 1 without gaps
// with a wanted component, or a per-sample count exceeds the number of samples; a count of
// -9999 is not tested. Entries 0 of the map become 1. ptgps and latts may be null.
void pgmValidateCompoundSample(const std::vector<SymmPointGroup>* ptgps,
                               const std::vector<int>* latts, xrayc::XCVector<int>* smap,
                               int nPtGps, int nLatts, int nSMap, int nLocs, int nGlobs,
                               int nLocMasks, int nGlobMasks);
