// Splitting the reflection file of an experiment of several samples into one file per sample,
// each holding only that sample's spots with its components numbered from 1.
#pragma once

#include <string>

#include "crystal/samp_lib.h"

// Writes, for each sample with a wanted component that must be told apart (another sample has
// one too, or its components need new numbers), a file named after sBase: its name part,
// "_samp" and the sample number, with ".ram" for a modulated sample, else "._rb"/".raw" for
// fewer than 2 wanted components or ".mub"/".mul" for more (binary input / other forms). In
// it the sample's wanted components are numbered 1..w in sample order and its unwanted ones
// follow; a spot with a record of another sample goes to no file. *nnew receives the number
// of files written. Returns 0; failures are thrown ("SAMP" 13 the input, 14 an output cannot
// be opened, 15 an output cannot be written; a failed read is the system's error). Files of
// earlier samples stay; an output is replaced only when complete.
int sampRfSeparateSamples(const SampCompound& s, const std::string& sBase, const std::string& sDflt,
                          int* nnew, SAMP_PINT_PUTLINEFUNC PUTLINE);
