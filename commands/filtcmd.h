// The FILTER command and the filter request behind it: one reflection file copied through up
// to eight filter operations, optionally re-indexing one component and sorting the result
// again.
#pragma once

#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "shell/cmdpool.h"
#include "xrayc/mat_lib.h"

// Lists the heading and filters infile into outfile. With iReindex non-zero (the component
// whose indices hklxform transforms) the filter writes a temporary reflection file of the
// output's form beside the output, which the sort then writes into outfile in sorted order;
// the temporary is removed on every way out.
void filtReq(const std::string& sTitle, const std::string& infile, const std::string& indflt,
             const std::string& outfile, const std::string& outdflt,
             const std::vector<std::string>& op, const std::vector<std::string>& item,
             const std::vector<double>& val1, const std::vector<double>& val2,
             const SampCompound* s, int nrows, int ncols, int iReindex,
             const xrayc::XCMatrix<double>& hklxform);

// The handler: 0 after a run, -7777 when the user leaves the menu. On success the SORT and
// STATISTICS entries are pre-filled with the filtered output; a value either entry would
// refuse fails the command with the checks, before anything is written.
int filtCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);
