// The steps every reflection-file and integration command handler takes around its own work:
// debug routing, merging the typed arguments or showing the menu, the checks with their
// menu loop, the list file with the command recorded in it, and the configuration save.
// Each handler raises its own error family through the raisers it hands in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"
#include "shell/cmdpool.h"
#include "xrayc/vec_lib.h"

// What the user gets when leaving a command's menu without running it.
constexpr int CMDSTEP_MENU_LEFT = -7777;

// The handler's own errors for the failures of the shared steps; each must throw.
struct CmdStepErrors {
    // "Can't interpret <NAME> command: " and the merge's reason
    std::function<void(const std::string& why)> missingArgs;
    // "Can't access pool data for command: " and the command's name
    std::function<void(const std::string& command)> pool;
};

// Debug lines go to the warning writer; lines without a severity count as fatal.
void cmdstepRouteDebug();

// Merges the arguments typed after the verb into the pool entry; true when the menu is
// needed (nothing typed at the console, or a merge that failed at the console). In a script a
// failed merge raises the handler's missingArgs error.
bool cmdstepMerge(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd,
                  const CmdStepErrors& errs);

// Shows the menu (when bMenu) and runs the checks until they pass. A check error is shown
// between empty lines on the console, ENTER is awaited and the menu comes back; without the
// menu it passes on. Returns 0 when the checks passed, CMDSTEP_MENU_LEFT when the user left
// the menu with any key but "!".
int cmdstepMenuAndChecks(bool bMenu, const std::string& menu, const std::string& actions,
                         CmdCommand* poolCmd, const std::function<void()>& checks);

// The list file a "/LISTFILE" value names: "$LOG" (any case) is the listing of the last
// INTEGRATE, its first output name with the extension "._ls"; any other value is kept.
std::string cmdstepListName(const std::string& sList, const CmdStepErrors& errs);

// Opens the named list file for appending and records the pool entry in it as a command
// line wrapped at 72 columns.
void cmdstepOpenListing(const std::string& sListName, const CmdCommand& poolCmd);

// Writes the whole pool to the current configuration file, unless the program runs without
// prompts or in batch mode (a batch run saves at its end, after a last command that succeeded).
// A file that cannot be written is warned about and the command goes on.
void cmdstepSaveConfiguration(const CmdStepErrors& errs);

// The handler's own errors for the point-group and sample-map checks; each must throw.
struct CmdStepGroupErrors {
    // "Unrecognized point group: " and the list
    std::function<void(const std::string& list)> badPtGp;
    // "Too many point groups: " and the list
    std::function<void(const std::string& list)> nPtGps;
    // "Can't interpret input sample map" and the reason
    std::function<void(const std::string& why)> badSMap;
};

// The point groups of the entry's "/POINTGROUP": how many were given (1 to 8), vPtGps filled
// to eight by repeating the last.
int cmdstepPointGroups(const CmdCommand& poolCmd, const CmdStepGroupErrors& errs,
                       std::vector<SymmPointGroup>* vPtGps);

// The sample map of the entry's "/SMAP" for a command that reads no parameter file, so that
// "$KRP" is refused: how many entries were given, the first eight of ivSMap set.
int cmdstepSampleMap(const CmdCommand& poolCmd, const CmdStepGroupErrors& errs,
                     xrayc::XCVector<int>* ivSMap);

// Makes a sample model the current one of index arithmetic while the guard lives, and puts
// the previous one back on every way out.
class CmdstepCurrentSample {
  public:
    explicit CmdstepCurrentSample(const SampCompound* s) : m_prev(HKLs::hklGetSampCompound()) {
        HKLs::hklSetSampCompound(s);
    }
    ~CmdstepCurrentSample() { HKLs::hklSetSampCompound(m_prev); }
    CmdstepCurrentSample(const CmdstepCurrentSample&) = delete;
    CmdstepCurrentSample& operator=(const CmdstepCurrentSample&) = delete;

  private:
    const SampCompound* m_prev;
};
