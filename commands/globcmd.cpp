/*
 * Repeats a global cell refinement from a saved spot store and a parameter file. globCmd merges
 * and checks the arguments, reading the detector values and the input parameters along the way,
 * then opens the listing, loads the refinement settings, builds the sample model, opens the store
 * and calls globls. Much of the work goes through settings shared with other commands, so two
 * guard objects frame it: SavedGeometry is made before the first setting changes, and HeldStore
 * lets go of the store on failure too. The configuration is saved only after globls has succeeded.
 */
#include "commands/globcmd.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "commands/cmdsteps.h"
#include "console/list_lib.h"
#include "crystal/hkl_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/samp_lib.h"
#include "geometry/coordlib.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "refine/mafile.h"
#include "refine/zentals.h"
#include "shell/pgm_list.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/vec_lib.h"

namespace {

const char* const Facility = "GLCMD";
const int FacilityNumber = 2042;
const int DbgLevel = 10;

// Base of this command's errors. The subclasses use ier 4 and 6 to 13, each once, so a further
// error needs a number outside these.
class GlCmdErr : public xrayc::XCErr {
  public:
    GlCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class GlCmdErrPool : public GlCmdErr {
  public:
    GlCmdErrPool(int line, const std::string& cmd)
        : GlCmdErr(4, line, "Can't access pool data for command: " + cmd) {}
};

class GlCmdErrBadCrySys : public GlCmdErr {
  public:
    GlCmdErrBadCrySys(int line, const std::string& s)
        : GlCmdErr(6, line, "Unrecognized crystal-system constraint: " + s) {}
};

class GlCmdErrNCrySys : public GlCmdErr {
  public:
    GlCmdErrNCrySys(int line, const std::string& s)
        : GlCmdErr(7, line, "Too many crystal-system constraints: " + s) {}
};

class GlCmdErrBadMask : public GlCmdErr {
  public:
    GlCmdErrBadMask(int line, const std::string& s)
        : GlCmdErr(8, line, "Unrecognized LS constraint mask: " + s) {}
};

class GlCmdErrNMasks : public GlCmdErr {
  public:
    GlCmdErrNMasks(int line, const std::string& s)
        : GlCmdErr(9, line, "Too many LS constraint masks: " + s) {}
};

// Raised at two places: when the detector values can't be read from the store during the checks,
// and when the store can't be opened for the refinement.
class GlCmdErrMAFile : public GlCmdErr {
  public:
    GlCmdErrMAFile(int line, const std::string& s)
        : GlCmdErr(10, line, "Can't read ._ma file: " + s) {}
};

// Kept apart from GlCmdErrMAFile because here the file was readable but lacked a detector value
// that it was asked to supply.
class GlCmdErrMAGetPar : public GlCmdErr {
  public:
    GlCmdErrMAGetPar(int line, const std::string& s)
        : GlCmdErr(11, line,
                   "Pixels/cm or cm-to-imaging plane set to -9999, but not found in " + s) {}
};

class GlCmdErrLS : public GlCmdErr {
  public:
    GlCmdErrLS(int line, const std::string& s)
        : GlCmdErr(12, line, "Global refinement error: " + s) {}
};

class GlCmdErrMissingArgs : public GlCmdErr {
  public:
    GlCmdErrMissingArgs(int line, const std::string& s)
        : GlCmdErr(13, line, "Can't interpret GLOBAL command: " + s) {}
};

// Length of the per-component arrays. Several reach the library as bare pointers without a length,
// so they must all be sized from this one constant.
const int MaxSamples = 8;
const int MaxGlobRefl = 8192;
const int MinGlobRefl = 20;
const int StoreNameLen = 40;
const int KrpNameLen = 60;
const int GlobVerbosity = 2;
// Reflection weights are read from the store.
const int MA_FILE_WEIGHTING_METHOD = 0;
// The scan-angle weight factor.
const float ZWT_SAME_AS_XY = 1.0f;

// Lets the shared command steps raise this command's errors. The line number reported is that of
// the lambda, as __LINE__ expands here.
const CmdStepErrors Errs = {
    [](const std::string& why) { throw GlCmdErrMissingArgs(__LINE__, why); },
    [](const std::string& cmd) { throw GlCmdErrPool(__LINE__, cmd); },
};

// One line of the menu: the left item padded to column 44, the right item from column 45.
std::string menuLine(const std::string& left, const std::string& right = "") {
    std::string l = left;
    if (!right.empty()) {
        // Cuts as well as pads: a left item over 44 characters loses its end. The frame-width item
        // has 29 of label and 14 of field, 43 in all, and gets one blank; the 35 characters of the
        // RLV item then end exactly at column 79.
        l.resize(44, ' ');
        l += right;
    }
    l.resize(79, ' ');
    return l + "\n";
}

std::string field(const std::string& label, int n) {
    return label + std::string(static_cast<size_t>(n), '~');
}

std::string menuTemplate() {
    // Already a complete line with its newline, which is why it is appended without another call
    // to menuLine.
    const std::string rule = menuLine(std::string(79, '_'));
    std::string m;
    m += menuLine(field("[T]Title: ", 69));
    m += rule;
    m += menuLine(field("[I]Input reflection (._ma) file: ", 46));
    m += menuLine(field("[P]Input parameter (.krp) file:  ", 46));
    m += menuLine(field("[O]Output parameter (.krp) file: ", 46));
    m += menuLine(field("[L]Listing file: ", 62));
    m += rule;
    m += menuLine(field("[C]Crystal system constraint ", 50));
    m += menuLine(field("[M]Parameter constraint mask ", 50));
    m += menuLine(field("[#]Limit on number of reflections ", 9),
                  field("[S]Frame rows, cols  ", 5) + " " + std::string(5, '~'));
    m += menuLine(field("[W]Nominal frame width (deg) ", 14), field("[E]Maximum RLV error ", 14));
    m += rule;
    m += menuLine(field("[F]SVD filter threshold ", 19), field("[X]Marquardt term ", 17));
    m += menuLine(field("[Y]Maximum number of LS cycles ", 12),
                  field("[N]Minimum elements to filter ", 5));
    m += rule;
    m += menuLine(field("[J]# of systematic-error simulations ", 6),
                  field("[D]Seeding method ", 17));
    m +=
        menuLine(field("[Z]Max reflections/component ", 14), field("[V]Simulation verbosity ", 11));
    m += menuLine(field("[U]Positional error unaccounted for in model (microns) ", 24));
    m += menuLine(field("[R]Residual spatial distortion (microns) ", 38));
    m += menuLine(field("[>]Write unit-cell ESDs from simulations to output .krp files ", 17));
    m += rule;
    m += menuLine("[!]Begin global refinement", "[Q]Quit -- return to previous menu ");
    m += rule;
    return m;
}

// Built once during static initialization, before any command runs.
const std::string mMenu = menuTemplate();
const std::string mMenuCommands = "Q!";

// The frame, detector and tilt settings the refinement needs, as found at entry; put back
// when the object goes, so that a later command (an INTEGRATE above all) does not run
// without spatial correction or with this store's detector.
class SavedGeometry {
  public:
    SavedGeometry()
        : m_frm(xrayc::frmGetScaleSettings()),
          m_bLinear(coordGetLinear()),
          m_nRows(coordGetFrameRows()),
          m_nCols(coordGetFrameColumns()),
          m_tau(sangGetTau()) {
        // The beam centre comes back through pointers, so it can't join the initializer list; the
        // members' 0.0f initializers have run by now and are overwritten.
        coordGetUnwarpedBeamCenter(&m_xBeam, &m_yBeam);
    }
    // Runs on a normal return, on leaving the menu and on an exception alike. A new global setting
    // changed by globCmd needs a member, a read in the constructor and a line here.
    ~SavedGeometry() {
        xrayc::frmRestoreScaleSettings(m_frm);
        coordSetLinear(m_bLinear);
        coordSetFrameSize(m_nRows, m_nCols);
        coordSetUnwarpedBeamCenter(m_xBeam, m_yBeam);
        sangSetTau(m_tau);
    }
    // A copy would put the settings back a second time, at whatever moment it happened to go.
    SavedGeometry(const SavedGeometry&) = delete;
    SavedGeometry& operator=(const SavedGeometry&) = delete;

  private:
    xrayc::FrmScaleSettings m_frm;
    bool m_bLinear;
    int m_nRows, m_nCols;
    float m_xBeam = 0.0f, m_yBeam = 0.0f;
    double m_tau;
};

// Releases the strong-spot store, keeping the file, on every way out once it was opened.
class HeldStore {
  public:
    HeldStore() = default;
    ~HeldStore() { release(); }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;

    int open(const std::string& name) {
        // Set before the call, so that an open which fails or throws partway is still followed by
        // globlsTerm.
        m_bHeld = true;
        return globlsReinit(name, "*._ma");
    }
    // Clearing the flag makes a second call harmless: after the explicit release in globCmd the
    // destructor finds nothing left to do.
    void release() {
        if (m_bHeld) globlsTerm("KEEP");
        m_bHeld = false;
    }

  private:
    bool m_bHeld = false;
};

// Only the first character counts, in either case: "Y", "yes" and "Yup" are on, while "N", "1" and
// an empty string are off. The cast is needed because toupper is undefined for negative char
// values.
bool switchOn(const std::string& s) {
    return !s.empty() && std::toupper(static_cast<unsigned char>(s[0])) == 'Y';
}

}  // namespace

// Fills the same /WIDTH, /FRAMEROWS and /FRAMECOLS that globCmd reads, so a later GLOBAL uses this
// run's values unless its own arguments replace them.
void globCmdSetParameters(const double& abswidth, int nrows, int ncols) {
    CmdCommand* glob = zentPoolFindCmd("GLOBAL");
    if (!glob) throw GlCmdErrPool(__LINE__, "GLOBAL");
    glob->setArgFromReal("/WIDTH", abswidth, false);
    glob->setArgFromInt("/FRAMEROWS", nrows, false);
    glob->setArgFromInt("/FRAMECOLS", ncols, false);
}

int globCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd) {
    cmdstepRouteDebug();
    // Must come before the checks, since those already set the detector scale. As the first local
    // object made it is also the last to go, after the store has been released and the sample
    // model has gone.
    const SavedGeometry saved;
    const bool bMenu = cmdstepMerge(bScriptMode, command, poolCmd, Errs);

    std::vector<int> vCrySys(MaxSamples, 0), vMasks(MaxSamples, 0);
    // what the sample model asks for and a global refinement does not use
    const std::vector<int> vLats(MaxSamples, hklLatticeP), vPtGps(MaxSamples, 1),
        vFriedel(MaxSamples, 1), vMaxSat(MaxSamples, 1);
    int nCrySysFound = 0, nMasksFound = 0;
    xrayc::XCVector<int> ivSMap(MaxSamples, 0);
    double dPixPerCm = 0.0, dCmToGrid = 0.0;
    bool bMulComp = false, bMulWant = false;
    // Declared outside the lambda because the parameters read during the checks are what the
    // sample model is built from later.
    KRP p;
    std::string sKrpName;
    const int rc = cmdstepMenuAndChecks(bMenu, mMenu, mMenuCommands, poolCmd, [&] {
        std::string sErr;
        const std::string sCrySys = poolCmd->getArgAsString("/K2", false);
        // The count decides the outcome: below 1 the list is unreadable or empty, above 8 it is
        // too long. Nine constraints are thus reported as too many, not silently cut to eight.
        nCrySysFound = pgmParseListOfInt(sCrySys, 0, 9, &sErr, &vCrySys, MaxSamples);
        if (nCrySysFound < 1) throw GlCmdErrBadCrySys(__LINE__, sCrySys);
        if (nCrySysFound > MaxSamples) throw GlCmdErrNCrySys(__LINE__, sCrySys);
        const std::string sMasks = poolCmd->getArgAsString("/L2", false);
        // Judged by the same limits as the constraints: 1 to 8 masks pass.
        nMasksFound = pgmParseListOfMasks(sMasks, &sErr, &vMasks, MaxSamples);
        if (nMasksFound < 1) throw GlCmdErrBadMask(__LINE__, sMasks);
        if (nMasksFound > MaxSamples) throw GlCmdErrNMasks(__LINE__, sMasks);

        const std::string sStore = poolCmd->getArgAsString("$1", false);
        int imap[MaxSamples];
        int status = 0;
        std::string cause;
        // An exception from the reader is turned into a status, so that both kinds of failure meet
        // in one place below and give the same error, with the reader's reason added when there is
        // one.
        try {
            status = globlsGetDetPar(sStore, "*._ma", &dPixPerCm, &dCmToGrid, &bMulComp, &bMulWant,
                                     imap);
        } catch (const xrayc::XCErr& e) {
            // a store that cannot be opened or read; the reader's words say why
            status = 1;
            cause = e.what();
        }
        // Tested before the general case, as -1 has an error of its own; other non-zero values
        // mean the store couldn't be read.
        if (status == -1) throw GlCmdErrMAGetPar(__LINE__, xrayc::fnmTrim(sStore, StoreNameLen));
        if (status != 0) {
            GlCmdErrMAFile err(__LINE__, xrayc::fnmTrim(sStore, StoreNameLen));
            if (!cause.empty()) err.appMessage(" (" + cause + ")");
            throw err;
        }
        // Moved out of the lambda's local array, because the sample map is needed again after the
        // checks.
        for (int i = 0; i < MaxSamples; ++i) ivSMap.az(i) = imap[i];
        // Changes a shared setting while the checks are still running; if a later check fails or
        // the user leaves, the destructor of saved undoes it.
        xrayc::frmSetPixelsPerCm(static_cast<float>(dPixPerCm), static_cast<float>(dCmToGrid));

        std::string merged;
        // The .krp default is merged in first, then the name is translated. The result is kept in
        // sKrpName, so the listing names the file that was actually read.
        xrayc::fnmMerge(poolCmd->getArgAsString("$2", false), ".krp", &merged);
        xrayc::fnmTranslate(merged, "", &sKrpName);
        p.read(sKrpName, "", listPutCons, 0.0);

        // Has to follow p.read: the number of components comes from the parameter file and is
        // checked together with the map, constraint and mask counts. No point groups are passed,
        // as this command takes none.
        pgmValidateCompoundSample(nullptr, &vLats, &ivSMap, -9999, -9999, p.getNumComponents(),
                                  -9999, nCrySysFound, -9999, nMasksFound);
    });
    if (rc == CMDSTEP_MENU_LEFT) return rc;

    const std::string sListName =
        cmdstepListName(poolCmd->getArgAsString("/LISTFILE", false), Errs);
    cmdstepOpenListing(sListName, *poolCmd);
    listPutLine("");
    listPutLine("Orientation read from " + xrayc::fnmTrim(sKrpName, KrpNameLen));
    // Only a warning, and the refinement goes on. It takes more than one constraint or mask and a
    // store that isn't marked as multi-component.
    if ((nCrySysFound > 1 || nMasksFound > 1) && !bMulComp) {
        listPutLine("");
        listPutWarn(2, true,
                    "WARNING: Multiple crystal-system constraints and/or masks given, but input "
                    "file is single-sample");
        listPutLine("");
    }

    const CmdCommand* configure = zentPoolFindCmd("CONFIGURE");
    if (!configure) throw GlCmdErrPool(__LINE__, "CONFIGURE");
    // The tilt belongs to CONFIGURE and not to this command's arguments; it is set for the
    // refinement and put back by saved.
    sangSetTau(configure->getArgAsReal("/VERTICAL_TILT", false));

    // One pair of values feeds the frame, least-squares, weight and coordinate settings below.
    // They must agree, so a change to one call has to be made in the others.
    const int nRows = poolCmd->getArgAsInt("/FRAMEROWS", false);
    const int nCols = poolCmd->getArgAsInt("/FRAMECOLS", false);
    xrayc::frmSetFrameSize(nRows, nCols);

    const float fWidth = static_cast<float>(poolCmd->getArgAsReal("/WIDTH", false));
    zentaLSInit(fWidth, nRows, nCols);
    zentalsSetWtAndFilt(
        MA_FILE_WEIGHTING_METHOD, static_cast<float>(poolCmd->getArgAsReal("/SVD", false)),
        static_cast<float>(poolCmd->getArgAsReal("/MARQ", false)), ZWT_SAME_AS_XY,
        poolCmd->getArgAsInt("/CYCLIM", false), poolCmd->getArgAsInt("/MIN", false));
    zentalsSetMonteCarlo(poolCmd->getArgAsInt("/NSIM", false), poolCmd->getArgAsInt("/SEED", false),
                         static_cast<double>(poolCmd->getArgAsInt("/MMIC", false)),
                         static_cast<double>(poolCmd->getArgAsInt("/SMIC", false)),
                         poolCmd->getArgAsInt("/MCVERB", false),
                         poolCmd->getArgAsInt("/MCREFLIM", false),
                         switchOn(poolCmd->getArgAsString("/MCESDS", false)));
    globlsInitOldWeights(nRows, nCols, static_cast<double>(fWidth));

    // Turns spatial correction off for the refinement. Left on after the command, this would
    // affect a later integration, hence its place in SavedGeometry.
    coordSetLinear(true);
    coordSetFrameSize(nRows, nCols);
    // Only the column value is rounded: 1023 columns give 512, while 1023 rows give 511.5. With
    // even sizes both are plain halves, 512 giving 256.
    coordSetUnwarpedBeamCenter(static_cast<float>(std::round(nCols * 0.5)),
                               static_cast<float>(nRows * 0.5));

    SampCompound samp;
    // Holds the address of samp and must go before it, which the order of these two declarations
    // ensures.
    const CmdstepCurrentSample current(&samp);
    int imap[MaxSamples];
    for (int i = 0; i < MaxSamples; ++i) imap[i] = ivSMap.az(i);
    // Takes the map, constraints and masks found by the checks, along with the fixed lists made at
    // the top. The arrays go in as bare pointers, each with MaxSamples entries.
    samp.fromKRP(imap, vLats.data(), vPtGps.data(), vCrySys.data(), vMasks.data(), vFriedel.data(),
                 vMaxSat.data(), false, false, &p);
    zentalsPrintIntercomponentConstraints(samp, vMasks.data(), listPutLine);

    const std::string sStore = poolCmd->getArgAsString("$1", false);
    // Declared after samp, so an exception from here on releases the store while the sample model
    // still exists.
    HeldStore store;
    if (store.open(sStore) != 0)
        throw GlCmdErrMAFile(__LINE__, xrayc::fnmTrim(sStore, StoreNameLen));
    globlsSetGuesses(&samp);
    listPutLine("");
    listPutLineStamped("Global unit cell least squares refinement ============", false);

    const int nReflLimit = poolCmd->getArgAsInt("/REFLIMIT", false);
    // A limit under 20, zero and negative values included, means no limit of the user's and gives
    // the full 8192 instead of 20. So 10 gives 8192, 500 stays 500, and 10000 is cut to 8192.
    const int nGlobRefl =
        nReflLimit < MinGlobRefl ? MaxGlobRefl : std::min(nReflLimit, MaxGlobRefl);
    std::string sErr;
    int nComponents = 0;
    // Reads the starting parameters named by $2 again and writes to $3. A non-zero result becomes
    // an error carrying the text left in sErr, and the guards then release the store and restore
    // the geometry.
    if (globls(poolCmd->getArgAsString("/TITLE", false), poolCmd->getArgAsString("$2", false),
               "*.krp", poolCmd->getArgAsString("$3", false), "*.krp", &samp, vCrySys.data(),
               vMasks.data(), false, poolCmd->getArgAsReal("/RLVERR", false), nGlobRefl,
               GlobVerbosity, &nComponents, &sErr) != 0)
        throw GlCmdErrLS(__LINE__, sErr);
    // saved once the refinement stands: a GLOBAL that fails leaves the configuration as it was
    cmdstepSaveConfiguration(Errs);

    // Released here so that the store is closed before the closing line is listed; on a failure
    // the destructor does it.
    store.release();
    listPutLineStamped("End global unit cell least squares refinement ========", false);
    return 0;
}
