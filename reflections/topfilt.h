// Rewrites a reflection file in place without the intensities the integration reconstructed:
// topped-peak reconstructions (saturated peaks) always, or only where the group of symmetry
// equivalents holds a measured reflection of the same component; inactive-volume
// reconstructions all or none. The unfiltered file can be kept beside it.
#pragma once

#include <string>

#include "reflections/rf_spotout.h"

// The counts of one call; a spot of several components, or a reflection of both kinds, can add
// more than 1 to the rejection counts.
struct TopfiltStats {
    int m_n;               // spots read
    int m_ntopped_read;    // spots whose first record is a topped-peak reconstruction
    int m_ntopped;         // topped-peak rejections
    int m_ninactive_read;  // spots whose first record is an inactive-volume reconstruction
    int m_ninactive;       // inactive-volume rejections
    int m_nbad;            // spots the output form cannot hold
    int m_nwritten;        // spots written
};

// Filters infile (completed from indflt) through a temporary beside it, named from
// "topfilt.tmp" and the input's extension (".raw" without one) and of the input's form, a
// short ".hkl" input staying short. Flag 2 marks an inactive-volume reconstruction, flag 14 or
// 16 a topped-peak one. A single topped reflection goes with bRejectAllTopped, else when
// another single spot of its group has the same component, no topped flag, no inactive flag
// unless inactive ones are kept, and, for a satellite, the same iKey. A spot of several
// components goes only by the two switches. With a non-empty sKeepSuffix the unfiltered file
// is kept as the input's name part plus the suffix, beside it with its extension. The input
// is replaced in one step, only after the filtered file is complete. ipointgp and ifriedel,
// by component number - 1, key the groups. Returns 0; failures are thrown ("TOPF": 1 the
// input, 2 the temporary cannot be opened, 3 no memory; a failed read, write or rename is the
// system's or file layer's error, the input then untouched and the temporary removed).
int topfilt(const std::string& infile, const std::string& indflt, const std::string& sKeepSuffix,
            bool bRejectAllTopped, bool bRejectAllInactive, int iVerbosity, const int* ipointgp,
            const int* ifriedel, TopfiltStats* stats, RF_PUTLINEFUNC PUTLINE,
            RF_PUTWARNFUNC PUTWARN);
