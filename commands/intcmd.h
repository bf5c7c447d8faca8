// The INTEGRATE command: its full-screen menus, the least-squares option sets, the names it
// derives for the files it makes and the table of runs of a multi-run command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/int_req.h"
#include "shell/cmdpool.h"

// ---- menus ----

// Templates of the main (menu 0), advanced-options (menu 1) and least-squares (menu 2) menus,
// 22 lines of 79 characters each, and the action keys each one answers to.
extern const std::string mMainMenu;
extern const std::string mAdvancedMenu;
extern const std::string mLSMenu;
extern const std::string mMainMenuCommands;
extern const std::string mAdvancedMenuCommands;
extern const std::string mLSMenuCommands;

// ---- least-squares option sets ----

// Each asks on the console (No by default) and on Yes puts all sixteen least-squares options
// of INTEGRATE's pool entry to the named set; V8.0 is the pool's own defaults.
void intcmdSetLS60Defaults(CmdCommand* poolCmd);
void intcmdSetLS70Defaults(CmdCommand* poolCmd);
void intcmdSetLS80Defaults(CmdCommand* poolCmd);

// ---- output names and the table of runs ----

// Asks for a new base name and offers, one by one, to rename the first input frame, the
// parameter file, the spatial calibration file and the output file after it. A blank answer
// changes nothing.
void intcmdNewFilenames(CmdCommand* poolCmd);

// A name made from sOldName by replacing the last character of its name part with a letter,
// starting at cLetter, whose name part clashes (case aside) with that of no entry of vCheck;
// directory, extension and version stay. 0 when found, -1 when not (sNewName then holds the
// first name tried).
int intcmdNewBaseName(const std::string& sOldName, char cLetter, std::vector<std::string>& vCheck,
                      std::string* sNewName);

// Lists the runs of a multi-run command, the current one (index iRun) marked "*", and the
// batch number; nothing with fewer than two runs.
void intcmdListMultipleRuns(int iRun, int iBatch, const std::vector<std::string>& vInNames,
                            const std::vector<std::string>& vOutNames,
                            const std::vector<std::string>& vKRPNames,
                            const std::vector<int>& vNFrames);

// ---- the command ----

// The INTEGRATE handler: merges the typed arguments into the pool entry or shows the menus,
// checks the entry, tries every value it will hand on to the commands that follow (a value
// they would refuse fails it before anything is written), opens the listing, saves the
// configuration, integrates each run and passes its reflections through the correlation
// filter, the sort and the statistics, and pre-fills FILTER, GLOBAL, SORT and STATISTICS with
// the results. After the runs it merges two or more runs into the 'm' file, splits by sample,
// lists the local refinement averages, refines the cell from the strong spots into the 'm'
// (and, constrained, 'u') parameter files and writes the time-decay corrected 't' files; a
// later run's failure is raised only after the runs before it were so processed; a run whose
// reflections cannot be filtered or sorted into its output keeps them under the output's
// "_partial" name, which the error gives. 0 after the command, -7777 when the user leaves the
// main menu; every failure is thrown.
int intCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);

// The integration request the handler calls for each run: intReq unless another is set. An
// empty function puts intReq back; tests set one that writes a run's reflections directly.
using IntcmdRequest = std::function<int(
    const IntReqInput&, SampCompound*, double* dEndingExp, double* dFitScale, int* nComponents,
    bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt, std::string* sUnsortName)>;
void intcmdSetRequest(IntcmdRequest f);
