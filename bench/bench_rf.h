// The reflection-file benchmarks' common baseline.
#pragma once

#include <cstdlib>
#include <string>

#include "reflections/rf_lib.h"

// The benchmarks' baseline for a pass over a reflection file: every spot read and written again;
// returns the spots copied (aborts when a file cannot be opened or completed).
inline long benchCopySpots(const std::string& in, const std::string& out) {
    int ier = 0;
    RfFile* fi = rfOpen(in, "", "r", &ier);
    RfFile* fo = rfOpen(out, "", "w", &ier);
    if (fi == nullptr || fo == nullptr) std::abort();
    RfMulti m;
    long n = 0;
    while (rfReadMulti(fi, RfMask(), 0, &m) == 0) {
        rfWriteMulti(fo, m);
        ++n;
    }
    if (rfClose(fo) != 0) std::abort();
    rfClose(fi);
    return n;
}
