// The SORT command and the sort request behind it: reflection files, and list files of them,
// sorted into one output file in the order of a sample model, or merged when already sorted.
#pragma once

#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "shell/cmdpool.h"

// Writes the heading and the title to the listing, expands every entry whose first
// character other than blanks and tabs is "@" into the names of that list file (one per
// non-blank line, completed from indflt when opened), and sorts (s given) or merges (s null)
// the result into outfile. List files are opened and read before anything is written.
void sortReq(const std::string& sTitle, const std::vector<std::string>& inlist,
             const std::string& indflt, const std::string& outfile, const std::string& outdflt,
             const SampCompound* s);

// The handler: 0 after a run, -7777 when the user leaves the menu. On success the FILTER and
// STATISTICS entries are pre-filled with the sorted output; a value either entry would refuse
// fails the command with the checks, before anything is written.
int sortCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);
