/*
 * Runs the CONFIGURE command, which reads, writes or edits the instrument and detector settings
 * held in the command pool, either from a typed line or from a menu. A typed line is first tried
 * on a copy, then merged into the pool command and followed by at most one file operation. File
 * reads and writes run under a snapshot of the pool, so that a failure puts the old values back.
 * Other code gets the settings through the cfgcmdGet calls, where mosaic tile counts also pass
 * through overrides held outside the pool.
 */
#include "shell/cfgcmd.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "console/ask_lib.h"
#include "console/list_lib.h"
#include "shell/ini_lib.h"
#include "shell/pgm_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"

namespace {

const char* const Facility = "CFCMD";
const int FacilityNumber = 2044;
const int DbgLevel = 10;

// Base of the command's errors: each derived class fixes its own number under one facility, and
// the throw site hands in its __LINE__.
class CfCmdErr : public xrayc::XCErr {
  public:
    CfCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class CfCmdErrNSubCommands : public CfCmdErr {
  public:
    explicit CfCmdErrNSubCommands(int line)
        : CfCmdErr(1, line, "Only one subcommand (/READ, /WRITE or /EDIT) allowed") {}
};

class CfCmdErrPool : public CfCmdErr {
  public:
    explicit CfCmdErrPool(int line)
        : CfCmdErr(2, line, "Can't access pool data for command: CONFIGURE") {}
};

class CfCmdErrMissingArgs : public CfCmdErr {
  public:
    CfCmdErrMissingArgs(int line, const std::string& reason)
        : CfCmdErr(3, line, "Can't interpret CONFIGURE command: " + reason) {}
};

// Marks a value as not given. It is an ordinary integer that can sit in the pool or be typed at a
// prompt, so it has to be tested before any range is applied.
const int NotSet = -9999;
const int MaxTiles = 8;
// Returned by cfgCmd when the user leaves the menu, so that a caller can tell this from the 0 of a
// command that ran without one.
const int LeftMenu = -7777;
const char* const IniDefault = "*.ini";

// CONFIGURE's own state: the tile-count overrides a run sets (cfgcmdSet*MosaicOverride), which
// cfgcmdResetMosaic makes afresh. The values themselves live in the command pool.
struct CfgCmdState {
    // Each override is NotSet or already held to 1..MaxTiles, since setOverride is what stores it;
    // mosaic relies on this and returns it unchecked.
    int mnXMosaicOverride = NotSet;
    int mnYMosaicOverride = NotSet;
    // A forced override beats a count in the pool; an unforced one only fills in for a count that
    // is NotSet.
    bool mbXMosaicForceOverride = false;
    bool mbYMosaicForceOverride = false;
};
CfgCmdState s_cfgcmd;

std::string menuTemplate() {
    static const char* const kLines[] = {
        "_______________________________________________________________________________",
        "[A]Absorption coeff per CM for air ~~~~~~",
        "[T]Faceplate transmittance at normal incidence ~~~~~~",
        "[P]Fraction of x rays absorbed by phosphor at normal incidence ~~~~~~",
        "[V]Vertical tilt of goniometer wrt beam, deg (RH about lab Y)  ~~~~~~",
        "_______________________________________________________________________________",
        "[D]Detector type ~~~~~",
        "   # Pixels/CM            ~~~~~~~~        CM to detection plane  ~~~~~~~~",
        "   Brass plate spacing    ~~~~~~~~        Readout noise (e-)     ~~~~~~~~",
        "   Electrons per ADU      ~~~~~~~~        Electrons/x-ray photon ~~~~~~~~",
        "   Base offset / exposure ~~~~~~~~        Full scale A/D value   ~~~~~~~~",
        "   # Mosaic tiles in X    ~~~~~~~~        # Mosaic tiles in Y    ~~~~~~~~",
        "_______________________________________________________________________________",
        "|S|Set detector parameters to defaults",
        "|R|Read new configuration from disk file",
        "|W|Write (save) configuration to a file",
        "|Q|Quit -- return to previous menu",
        "_______________________________________________________________________________",
    };
    std::string menu;
    for (const char* line : kLines) {
        std::string s = line;
        // Short lines are padded with blanks to 79 characters, and a longer one would keep its
        // length: the 34 characters of the Quit line get 45 blanks before the newline.
        s.resize(std::max<size_t>(s.size(), 79), ' ');
        menu += s + "\n";
    }
    return menu;
}

const std::string mMenu = menuTemplate();
const std::string mMenuCommands = "Q!RWS";

// The values of every argument of the given commands, put back when an operation that may
// change several of them fails part-way (a configuration file that stops at a bad value).
class PoolSnapshot {
  public:
    // Clones the values of every pool command, and of the command passed in when the pool list
    // does not already hold that same object. The pointer comparison keeps its arguments from
    // being saved twice.
    explicit PoolSnapshot(const CmdCommand* also) {
        std::vector<const CmdCommand*> cmds;
        for (const auto& c : zentPool()) cmds.push_back(c.get());
        if (also && std::find(cmds.begin(), cmds.end(), also) == cmds.end()) cmds.push_back(also);
        for (const CmdCommand* c : cmds) {
            if (!c) continue;
            for (const auto& kv : c->m_arg) {
                CmdArgument* a = kv.second;
                // An argument without a value object has nothing to clone, and restore
                // dereferences m_item, so it is left out here.
                if (!a || !a->m_item) continue;
                m_saved.push_back(
                    {a, std::unique_ptr<CmdPoolItem>(a->m_item->clone()), a->m_present});
            }
        }
    }
    // Copies the saved values into the existing value objects instead of replacing them. The
    // snapshot owns its clones but only points to the arguments, so these and their value objects
    // must outlive it.
    void restore() {
        for (Saved& s : m_saved) {
            s.arg->m_item->copy(*s.item);
            s.arg->m_present = s.present;
        }
    }

  private:
    struct Saved {
        CmdArgument* arg;
        std::unique_ptr<CmdPoolItem> item;
        bool present;
    };
    std::vector<Saved> m_saved;
};

// Runs f; when it raises, the pool is put back as it was before.
template <typename F>
void allOrNothing(const CmdCommand* poolCmd, F f) {
    // The snapshot has to be taken before f runs. Calls may nest: when a typed /READ fails, the
    // inner call in cfgcmdRead goes back to the state after the merge, and the outer one in cfgCmd
    // then goes back to the state before it.
    PoolSnapshot snap(poolCmd);
    try {
        f();
    } catch (...) {
        snap.restore();
        throw;
    }
}

// Holds a count to 1..8: 0 gives 1 and 12 gives 8. Callers must test for NotSet first, because
// -9999 would come out as a plausible 1.
int holdTiles(int n) {
    return std::clamp(n, 1, MaxTiles);
}

// Settles one tile count from the pool value and its override. With 12 in the pool and an override
// of 4, the result is 8 when unforced and 4 when forced; with -9999 in the pool the override wins
// either way. Without an override, a NotSet pool value is returned as it is, so callers must be
// ready for -9999.
int mosaic(const char* argname, int nOverride, bool bForce) {
    int v = cfgcmdGetAsInt(argname);
    if (v != NotSet) v = holdTiles(v);
    if (nOverride != NotSet && (v == NotSet || bForce)) return nOverride;
    return v;
}

// NotSet is stored unclamped and so withdraws the override; the force flag then has no effect,
// because mosaic tests the override for NotSet first.
void setOverride(int n, bool bForce, int* nOverride, bool* bForceOverride) {
    *nOverride = n == NotSet ? NotSet : holdTiles(n);
    *bForceOverride = bForce;
}

// Takes the file name from the command as typed, not from the pool. An empty result makes
// cfgcmdRead or cfgcmdWrite ask for a name, offering the pool's current one.
std::string typedFileName(const CmdCommand& command) {
    const CmdArgument* a = command.findArg("$1", false);
    std::string s;
    if (a && a->m_item) a->m_item->valueAsString(&s, false);
    return s;
}

// One row of defaults, chosen by type. The table below fills the rows by position, so a change in
// the order of these fields must be made there too; swapped numbers would still compile.
struct DetectorDefaults {
    int type;
    double pixPerCm, cmToGrid, brassSpacing, readnoise, ePerADU, ePerPhoton;
    int bias, fullscale, xMosaic, yMosaic;
    const char* confirmation;
    const char* closing;
};

// CONFIGURE's own defaults by type; the full scale of the counting types (0 and 3) is the
// largest integer here, not the 1 of the detector's type defaults.
const DetectorDefaults kDetectorDefaults[] = {
    {0, 47.5, 2.0, 0.508, 0.0, 1.0, 1.0, 0, 2147483647, 1, 1,
     "Set detector parameters multiwire defaults: are you sure?",
     "Detector parameters reset to multiwire defaults"},
    {1, 81.92, 0.8, 0.254, 14.0, 2.3, 15.0, 16, 160000, 1, 1,
     "Set detector parameters DVN CCD defaults: are you sure?",
     "Detector parameters reset to DVN CCD defaults"},
    {2, 83.33, 0.0, 0.254, 14.0, 11.8, 170.0, 16, 400000, 1, 1,
     "Set detector parameters LYNE defaults: are you sure?",
     "Detector parameters reset to LYNE defaults"},
    {3, 25.6, 5.2, 0.425, 0.0, 1.0, 1.0, 0, 2147483647, 1, 1,
     "Set detector parameters MIRAL / DVR defaults: are you sure?",
     "Detector parameters reset to MIRAL / DVR defaults"},
    {NotSet, -9999.0, -9999.0, -9999.0, -9999.0, -9999.0, -9999.0, NotSet, NotSet, NotSet, NotSet,
     "Set detector parameters to -9999: are you sure?", "Detector parameters set to -9999"},
};

// Shows the menu until a key outside R, W, S and ! comes back, which includes Q. Errors from a
// read or write are not caught here and so end the menu as well.
int runMenu(CmdCommand* poolCmd) {
    const std::string header =
        "Current INI file: " + xrayc::fnmTrim(poolCmd->getArgAsString("$1", false), 60);
    for (;;) {
        // The cast to unsigned char comes first because toupper is undefined for negative values
        // other than EOF.
        const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(
            pgmGetMenuCommand(mMenu, poolCmd, 0, mMenuCommands, header))));
        switch (key) {
            case 'R':
                cfgcmdRead("", poolCmd);
                listEnterToContinue(true);
                break;
            case 'W':
                cfgcmdWrite("", poolCmd);
                listEnterToContinue(true);
                break;
            case 'S':
                cfgcmdSet(poolCmd);
                break;
            case '!':
                break;
            default:
                return LeftMenu;
        }
    }
}

}  // namespace

// Returns 0 when the command is done without the menu, else what runMenu returns. Bad arguments
// raise an error only in script mode; an interactive command that cannot be merged falls back to
// the menu, unless /READ or /WRITE matched.
int cfgCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd) {
    xrayc::dbgSetOut(listPutWarnD, true);
    xrayc::dbgSetDefaultSeverity(xrayc::DBG_FATAL);

    std::string rest;
    trovGetValue(trovREST, &rest);

    // Every check runs on a scratch copy, so that a command that fails them changes nothing.
    bool bMenu;
    bool bMerged = false;
    std::string sErr;
    if (!rest.empty()) {
        CmdCommand scratch;
        scratch.copy(*poolCmd);
        bMerged = scratch.merge(command, &sErr);
        bMenu = !bMerged;
    } else {
        // With nothing typed after the command, an interactive user gets the menu, while a script
        // goes on without one.
        bMenu = !bScriptMode;
    }
    if (bMenu && bScriptMode) throw CfCmdErrMissingArgs(__LINE__, sErr);

    const bool bRead = poolCmd->match(command, "/READ") != nullptr;
    const bool bWrite = poolCmd->match(command, "/WRITE") != nullptr;
    const bool bEdit = poolCmd->match(command, "/EDIT") != nullptr;
    // This must stay ahead of the merges below, so that two subcommands together are refused while
    // the pool is still unchanged.
    if (int(bRead) + int(bWrite) + int(bEdit) > 1) throw CfCmdErrNSubCommands(__LINE__);

    if (bRead || bWrite) {
        // the typed values and the file operation stand or fall together
        allOrNothing(poolCmd, [&] {
            if (bMerged) poolCmd->merge(command, &sErr);
            if (bRead)
                cfgcmdRead(typedFileName(command), poolCmd);
            else
                cfgcmdWrite(typedFileName(command), poolCmd);
        });
        return 0;
    }
    // /EDIT has no branch of its own: it counts in the check above and then goes the way of a
    // command without a subcommand.
    if (bMerged) poolCmd->merge(command, &sErr);
    if (!bMenu) return 0;
    return runMenu(poolCmd);
}

// An empty name is asked for. The pool's $1 is set only after the read, so that it names the file
// just read even if that file carries another name for itself.
void cfgcmdRead(const std::string& name, CmdCommand* poolCmd) {
    std::string file = name;
    if (file.empty()) {
        listPutLine("");
        file = sask("Name of .ini file to read", poolCmd->getArgAsString("$1", false));
    }
    std::string merged;
    xrayc::fnmMerge(file, IniDefault, &merged);
    // a file that stops at a bad value must not leave the pool half read
    allOrNothing(poolCmd, [&] {
        iniRead(merged, IniDefault);
        poolCmd->setArgFromString("$1", merged, false);
    });
    listPutLine("Configuration read from " + merged);
}

void cfgcmdWrite(const std::string& name, CmdCommand* poolCmd) {
    std::string file = name;
    if (file.empty()) {
        listPutLine("");
        file = sask("Name of .ini file to write", poolCmd->getArgAsString("$1", false));
        // Only a name entered at the prompt leads to this question; one passed in goes straight to
        // the write. Declining returns before the pool is touched.
        if (xrayc::filExists(file, IniDefault) && !yask("File already exists. Overwrite?", false))
            return;
    }
    std::string merged;
    xrayc::fnmMerge(file, IniDefault, &merged);
    // the written file names itself as the current one; a failed write keeps the old name
    allOrNothing(poolCmd, [&] {
        poolCmd->setArgFromString("$1", merged, false);
        iniWrite(merged, IniDefault);
    });
    listPutLine("Configuration written to " + merged);
}

// Replaces the detector type and the ten values that go with it by one row of the table. Nothing
// is stored until a row is found and confirmed, so -1 or a declined question leaves the pool as it
// was.
void cfgcmdSet(CmdCommand* poolCmd) {
    listPutLine("");
    listPutLine(
        "\nEntering -9999 at the following prompt will set all detector parameters\n"
        "to -9999 directing that they be be retrieved from the frame headers during\n"
        "integration, or from the ._ma file during global cell refinement. This will\n"
        "work on new data sets but may cause termination with an error message in the\n"
        "case of older CCD frames or ._ma files");
    listPutLine("");
    listPutLine("Enter -1 to leave detector parameters unchanged");
    listPutLine("");

    int dflt = poolCmd->getArgAsInt("/DETECTOR", false);
    const DetectorDefaults* chosen = nullptr;
    for (;;) {
        const int t = iask(
            "-1 to exit, or Detector (0=MW, 1=CCD, 2=LYNE, 3=MIRAL/DVR, -9999=frame hdr): ", dflt);
        if (t == -1) return;
        for (const DetectorDefaults& d : kDetectorDefaults)
            if (d.type == t) chosen = &d;
        if (chosen) break;
        // An answer that matches no row, such as 5, is asked again and becomes the offered
        // default.
        dflt = t;
    }
    if (!yask(chosen->confirmation, false)) return;

    poolCmd->setArgFromInt("/DETECTOR", chosen->type, false);
    poolCmd->setArgFromReal("/PIXPERCM", chosen->pixPerCm, false);
    poolCmd->setArgFromReal("/CMTOGRID", chosen->cmToGrid, false);
    poolCmd->setArgFromReal("/BRASS_SPACING", chosen->brassSpacing, false);
    poolCmd->setArgFromReal("/READNOISE", chosen->readnoise, false);
    poolCmd->setArgFromReal("/EPERADU", chosen->ePerADU, false);
    poolCmd->setArgFromReal("/EPERPHOTON", chosen->ePerPhoton, false);
    poolCmd->setArgFromInt("/BIAS", chosen->bias, false);
    poolCmd->setArgFromInt("/FULLSCALE", chosen->fullscale, false);
    poolCmd->setArgFromInt("/XMOSAIC", chosen->xMosaic, false);
    poolCmd->setArgFromInt("/YMOSAIC", chosen->yMosaic, false);
    listPutLine(chosen->closing);
    listEnterToContinue(true);
}

// Looks CONFIGURE up in the pool at each call, so a changed setting is seen at once. For /XMOSAIC
// and /YMOSAIC this is the raw pool value, without the clamp and override that the two mosaic
// getters apply.
int cfgcmdGetAsInt(const std::string& argname) {
    const CmdCommand* c = zentPoolFindCmd("CONFIGURE");
    if (!c) throw CfCmdErrPool(__LINE__);
    return c->getArgAsInt(argname, false);
}

double cfgcmdGetAsReal(const std::string& argname) {
    const CmdCommand* c = zentPoolFindCmd("CONFIGURE");
    if (!c) throw CfCmdErrPool(__LINE__);
    return c->getArgAsReal(argname, false);
}

int cfgcmdGetXMosaic() {
    return mosaic("/XMOSAIC", s_cfgcmd.mnXMosaicOverride, s_cfgcmd.mbXMosaicForceOverride);
}

int cfgcmdGetYMosaic() {
    return mosaic("/YMOSAIC", s_cfgcmd.mnYMosaicOverride, s_cfgcmd.mbYMosaicForceOverride);
}

void cfgcmdSetXMosaicOverride(int n, bool bForce) {
    setOverride(n, bForce, &s_cfgcmd.mnXMosaicOverride, &s_cfgcmd.mbXMosaicForceOverride);
}

void cfgcmdSetYMosaicOverride(int n, bool bForce) {
    setOverride(n, bForce, &s_cfgcmd.mnYMosaicOverride, &s_cfgcmd.mbYMosaicForceOverride);
}

// Assigning a fresh state drops both overrides and their force flags together; the tile counts in
// the pool stay.
void cfgcmdResetMosaic() {
    s_cfgcmd = CfgCmdState{};
}
