// The INTEGRATE handler (intCmd, declared in intcmd.h): the pool entry checked, each run
// integrated and passed through the correlation filter, the sort and the statistics, then the
// work after the runs. The module's state is the one IntcmdState below: the request the
// handler calls for each run, set only by intcmdSetRequest.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands/cmdsteps.h"
#include "commands/int_req.h"
#include "commands/intcmd.h"
#include "commands/sortcmd.h"
#include "commands/statcmd.h"
#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/krpreq.h"
#include "crystal/samp_lib.h"
#include "engine/int_guard.h"
#include "engine/int_lib.h"
#include "engine/ovr_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/into_lib.h"
#include "geometry/sang_lib.h"
#include "geometry/spa_lib.h"
#include "link/inti_lib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "reflections/decay.h"
#include "reflections/samp_rf.h"
#include "reflections/topfilt.h"
#include "shell/cfgcmd.h"
#include "shell/pgm_lib.h"
#include "shell/pgm_list.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "INTCMD";
const int FacilityNumber = 2045;
const int DbgLevel = 10;

class IntCmdErr : public xrayc::XCErr {
  public:
    IntCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class IntCmdErrNLats : public IntCmdErr {
  public:
    IntCmdErrNLats(int line, const std::string& s)
        : IntCmdErr(1, line, "Too many lattice types: " + s) {}
};

class IntCmdErrBadLat : public IntCmdErr {
  public:
    IntCmdErrBadLat(int line, const std::string& s)
        : IntCmdErr(2, line, "Unrecognized lattice type: " + s) {}
};

class IntCmdErrKRPSMap : public IntCmdErr {
  public:
    explicit IntCmdErrKRPSMap(int line)
        : IntCmdErr(3, line, "Can't read sample map (SMAP) from orientation file") {}
};

class IntCmdErrPool : public IntCmdErr {
  public:
    IntCmdErrPool(int line, const std::string& cmd)
        : IntCmdErr(4, line, "Can't access pool data for command: " + cmd) {}
};

class IntCmdErrBadCrySys : public IntCmdErr {
  public:
    IntCmdErrBadCrySys(int line, const std::string& which, const std::string& s)
        : IntCmdErr(6, line, "Unrecognized " + which + " crystal-system constraint: " + s) {}
};

class IntCmdErrNCrySys : public IntCmdErr {
  public:
    IntCmdErrNCrySys(int line, const std::string& which, const std::string& s)
        : IntCmdErr(7, line, "Too many " + which + " crystal-system constraints: " + s) {}
};

class IntCmdErrBadMask : public IntCmdErr {
  public:
    IntCmdErrBadMask(int line, const std::string& which, const std::string& s)
        : IntCmdErr(8, line, "Unrecognized " + which + " LS constraint mask: " + s) {}
};

class IntCmdErrNMasks : public IntCmdErr {
  public:
    IntCmdErrNMasks(int line, const std::string& which, const std::string& s)
        : IntCmdErr(9, line, "Too many " + which + " LS constraint masks: " + s) {}
};

class IntCmdErrMAFile : public IntCmdErr {
  public:
    IntCmdErrMAFile(int line, const std::string& s)
        : IntCmdErr(10, line, "Can't create ._ma file for global LS: " + s) {}
};

class IntCmdErrMAWrite : public IntCmdErr {
  public:
    IntCmdErrMAWrite(int line, const std::string& s, int e)
        : IntCmdErr(28, line,
                    "Can't write ._ma file for global LS: " + s + ": " +
                        std::system_category().message(e)) {}
};

class IntCmdErrLS : public IntCmdErr {
  public:
    IntCmdErrLS(int line, const std::string& s)
        : IntCmdErr(12, line, "Global refinement error: " + s) {}
};

class IntCmdErrNPtGps : public IntCmdErr {
  public:
    IntCmdErrNPtGps(int line, const std::string& s)
        : IntCmdErr(13, line, "Too many point groups: " + s) {}
};

class IntCmdErrBadPtGp : public IntCmdErr {
  public:
    IntCmdErrBadPtGp(int line, const std::string& s)
        : IntCmdErr(14, line, "Unrecognized point group: " + s) {}
};

class IntCmdErrBadSMap : public IntCmdErr {
  public:
    IntCmdErrBadSMap(int line, const std::string& s)
        : IntCmdErr(15, line, "Can't interpret input sample map" + s) {}
};

class IntCmdErrNullSMap : public IntCmdErr {
  public:
    explicit IntCmdErrNullSMap(int line)
        : IntCmdErr(16, line, "Sample map \"$KRP\" is inconsistent with KRP file \"$NULL\"") {}
};

class IntCmdTooFewOutputNames : public IntCmdErr {
  public:
    explicit IntCmdTooFewOutputNames(int line)
        : IntCmdErr(17, line,
                    "Too few output reflection filenames (fewer than number of input runs)") {}
};

class IntCmdErrNFrames : public IntCmdErr {
  public:
    IntCmdErrNFrames(int line, const std::string& s)
        : IntCmdErr(18, line, "Can't interpret input number of frames: " + s) {}
};

class IntCmdErrDupOut : public IntCmdErr {
  public:
    IntCmdErrDupOut(int line, const std::string& s)
        : IntCmdErr(19, line, "Different runs cannot have same output filename: " + s) {}
};

class IntCmdErrInt : public IntCmdErr {
  public:
    IntCmdErrInt(int line, const std::string& s)
        : IntCmdErr(20, line, "Integration exited with error: " + s) {}
};

class IntCmdErrGlobOutName : public IntCmdErr {
  public:
    IntCmdErrGlobOutName(int line, const std::string& s)
        : IntCmdErr(22, line, "Can't make a non-conflicting global output .krp/.spin name: " + s) {}
};

class IntCmdErrMergeOutName : public IntCmdErr {
  public:
    IntCmdErrMergeOutName(int line, const std::string& s)
        : IntCmdErr(23, line,
                    "Can't make a non-conflicting merged output reflection filename: " + s) {}
};

class IntCmdErrCopyKRP : public IntCmdErr {
  public:
    IntCmdErrCopyKRP(int line, const std::string& s)
        : IntCmdErr(24, line, "Can't copy input .krp / .spin file to " + s) {}
};

class IntCmdErrDecayName : public IntCmdErr {
  public:
    IntCmdErrDecayName(int line, const std::string& s)
        : IntCmdErr(25, line, "Can't make a non-conflicting time-decay output filename: " + s) {}
};

class IntCmdErrNoRuns : public IntCmdErr {
  public:
    explicit IntCmdErrNoRuns(int line)
        : IntCmdErr(26, line, "No runs to integrate (no input first-frame name given)") {}
};

class IntCmdErrMissingArgs : public IntCmdErr {
  public:
    IntCmdErrMissingArgs(int line, const std::string& s)
        : IntCmdErr(27, line, "Can't interpret INTEGRATE command: " + s) {}
};

class IntCmdErrHandOn : public IntCmdErr {
  public:
    IntCmdErrHandOn(int line, const std::string& why)
        : IntCmdErr(29, line,
                    "Can't pre-fill the commands that follow with the values of this "
                    "integration: " +
                        why) {}
};

const CmdStepErrors Errs = {
    [](const std::string& why) { throw IntCmdErrMissingArgs(__LINE__, why); },
    [](const std::string& cmd) { throw IntCmdErrPool(__LINE__, cmd); },
};

const int MaxGroups = 8;
const int CmdScriptWidth = 72;
const int MaxSortInputs = 10;  // SORT's positional inputs "$1" to "$A"
const double CorrFiltThreshold = 3.0;
const int TempTries = 100;

// ---- small helpers

bool isText(const std::string& s, const char* lit) {
    return xrayc::strCompare(s, lit, true) == 0;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string withExtension(const std::string& name, const std::string& ext) {
    std::string bare, out;
    xrayc::fnmMask(name, ".E", &bare, true);
    return xrayc::fnmMerge(bare, ext, &out);
}

std::string extensionOf(const std::string& name) {
    std::string ext;
    return xrayc::fnmMask(name, ".E", &ext);
}

std::vector<std::string> namesOf(const std::string& list) {
    std::vector<std::string> v;
    // one slot per comma leaves the list's length as the only limit
    const int room = static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1;
    xrayc::fnmBreakList(list, &v, room);
    return v;
}

bool isOn(const CmdCommand& c, const char* arg) {
    return c.getArgAsInt(arg, false) != 0;
}

int quietWarn(int, bool, const std::string&) {
    return 0;
}

// ---- what the checks settle

struct Checked {
    std::string sPtGps, sLatts, sSMap, sK2, sL2;
    std::vector<SymmPointGroup> vPtGps;
    std::vector<int> vLatts, vK1, vK2, vL1, vL2;
    xrayc::XCVector<int> ivSMap{MaxGroups, 0};
    int nComponents = 0;
    std::vector<std::string> vInputNames, vOutputNames, vKRPNames;
    // the output names as the runs will write them: ".raw" added and the extension the model
    // demands
    std::vector<std::string> vWrittenNames;
};

void buildModel(const Checked& c, int maxSatInd, SampCompound* samp) {
    const std::vector<int> maxSat(MaxGroups, maxSatInd);
    samp->initSampleMap(c.nComponents, c.ivSMap, c.vLatts, c.vPtGps, c.vK1, c.vL1, maxSat);
}

void parseInts(const std::string& list, const char* which, std::vector<int>* v, int* n) {
    std::string sErr;
    *n = pgmParseListOfInt(list, 0, 9, &sErr, v, MaxGroups);
    if (*n < 1) throw IntCmdErrBadCrySys(__LINE__, which, list);
    if (*n > MaxGroups) throw IntCmdErrNCrySys(__LINE__, which, list);
}

void parseMasks(const std::string& list, const char* which, std::vector<int>* v, int* n) {
    std::string sErr;
    *n = pgmParseListOfMasks(list, &sErr, v, MaxGroups);
    if (*n < 1) throw IntCmdErrBadMask(__LINE__, which, list);
    if (*n > MaxGroups) throw IntCmdErrNMasks(__LINE__, which, list);
}

// The checks of the pool entry, in the order their errors are reported.
void runChecks(const CmdCommand& pool, Checked* c) {
    std::string sErr;
    c->sPtGps = pool.getArgAsString("/POINTGROUP", false);
    const int nPtGps = pgmParseListOfPtGps(c->sPtGps, &sErr, &c->vPtGps, MaxGroups);
    if (nPtGps < 1) throw IntCmdErrBadPtGp(__LINE__, c->sPtGps);
    if (nPtGps > MaxGroups) throw IntCmdErrNPtGps(__LINE__, c->sPtGps);

    c->sLatts = pool.getArgAsString("/LATTICE", false);
    // codes 0 (P) to 7 (Rr): a general lattice needs centring vectors no menu can give
    const int nLatts = pgmParseListOfLatt(c->sLatts, &sErr, &c->vLatts, MaxGroups, 0, 7);
    if (nLatts < 1) throw IntCmdErrBadLat(__LINE__, c->sLatts);
    if (nLatts > MaxGroups) throw IntCmdErrNLats(__LINE__, c->sLatts);

    const std::string sOut = pool.getArgAsString("$2", false);
    const std::string sKRP = pool.getArgAsString("/ORIENTATION", false);
    c->sSMap = pool.getArgAsString("/SMAP", false);
    c->ivSMap = xrayc::XCVector<int>(MaxGroups, 0);
    if (!isText(trimmed(c->sSMap), "$KRP")) {
        c->nComponents = pgmParseSMap(c->sSMap, &sErr, &c->ivSMap);
        if (c->nComponents < 1) throw IntCmdErrBadSMap(__LINE__, sErr);
    } else {
        if (isText(trimmed(sKRP), "$NULL")) throw IntCmdErrNullSMap(__LINE__);
        c->nComponents = krpGetSampleMaps(sKRP, c->ivSMap);
        if (c->nComponents < 1) throw IntCmdErrKRPSMap(__LINE__);
    }

    int nK1 = 0, nK2 = 0, nL1 = 0, nL2 = 0;
    parseInts(pool.getArgAsString("/K1", false), "local", &c->vK1, &nK1);
    c->sK2 = pool.getArgAsString("/K2", false);
    parseInts(c->sK2, "global", &c->vK2, &nK2);
    parseMasks(pool.getArgAsString("/L1", false), "local", &c->vL1, &nL1);
    c->sL2 = pool.getArgAsString("/L2", false);
    parseMasks(c->sL2, "global", &c->vL2, &nL2);

    pgmValidateCompoundSample(&c->vPtGps, &c->vLatts, &c->ivSMap, nPtGps, nLatts, c->nComponents,
                              nK1, nK2, nL1, nL2);

    c->vInputNames = namesOf(pool.getArgAsString("$1", false));
    c->vOutputNames = namesOf(sOut);
    c->vKRPNames = namesOf(sKRP);

    if (c->vOutputNames.size() < c->vInputNames.size()) throw IntCmdTooFewOutputNames(__LINE__);
    // compared as the runs will write them
    SampCompound samp;
    buildModel(*c, pool.getArgAsInt("/MAXSATIND", false), &samp);
    std::vector<std::string>& written = c->vWrittenNames;
    written.clear();
    for (const std::string& name : c->vOutputNames) {
        std::string w;
        xrayc::fnmMerge(name, "*.raw", &w);
        intreqValidateOutputExtension(&w, samp, quietWarn);
        written.push_back(w);
    }
    for (size_t i = 0; i < written.size(); ++i)
        for (size_t j = i + 1; j < written.size(); ++j)
            if (xrayc::strCompare(written[i], written[j], true) == 0)
                throw IntCmdErrDupOut(__LINE__, c->vOutputNames[j]);
}

// The menus until the checks pass (0) or the user leaves (-7777); without the menu the checks
// run once and their error passes on.
int menuAndChecks(bool bMenu, CmdCommand* poolCmd, Checked* c) {
    auto key = [&](const std::string& menu, int iMenu, const std::string& actions) {
        return static_cast<char>(
            std::toupper(pgmGetMenuCommand(menu, poolCmd, iMenu, actions, "")));
    };
    for (;;) {
        if (bMenu) {
            const char k = key(mMainMenu, 0, mMainMenuCommands);
            if (k == 'D') {
                intcmdNewFilenames(poolCmd);
                continue;
            }
            if (k == 'A') {
                while (key(mAdvancedMenu, 1, mAdvancedMenuCommands) != 'Q') {
                }
                continue;
            }
            if (k == '-') {
                for (char ls = key(mLSMenu, 2, mLSMenuCommands); ls != 'Q';
                     ls = key(mLSMenu, 2, mLSMenuCommands)) {
                    if (ls == 'D') intcmdSetLS80Defaults(poolCmd);
                    if (ls == '7') intcmdSetLS70Defaults(poolCmd);
                    if (ls == '6') intcmdSetLS60Defaults(poolCmd);
                }
                continue;
            }
            if (k != '!') return CMDSTEP_MENU_LEFT;
        }
        try {
            runChecks(*poolCmd, c);
            return 0;
        } catch (const xrayc::XCErr& e) {
            if (!bMenu) throw;
            listPutSN("");
            listPutSN(e.what());
            listPutSN("");
            listEnterToContinue(true);
        }
    }
}

// ---- guards held from their set-up to every way out

// A command that fails keeps the store it was making apart from the store of the name, which
// an earlier command may have made.
class StoreGuard {
  public:
    StoreGuard() = default;
    ~StoreGuard() {
        if (!m_bFinished) globlsTerm("PARTIAL");
    }
    StoreGuard(const StoreGuard&) = delete;
    StoreGuard& operator=(const StoreGuard&) = delete;

    // Puts the store in place under its name; a store that cannot be completed fails the
    // command.
    void finish(const std::string& name) {
        m_bFinished = true;
        if (const int rc = globlsTerm("KEEP"); rc != 0) throw IntCmdErrMAWrite(__LINE__, name, rc);
    }

  private:
    bool m_bFinished = false;
};

class LinkGuard {
  public:
    LinkGuard() { intiSendBegOfIntegration(); }
    ~LinkGuard() {
        if (!m_bEndSent) intiSendEndOfIntegration();
        intiSetRun(-9999);
        intiSetFrame(-9999);
        intiSendEndAll();
    }
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;

    void sendEnd() {
        intiSendEndOfIntegration();
        m_bEndSent = true;
    }

  private:
    bool m_bEndSent = false;
};

// The run's "corrfilt" file: a name beside the output, with its extension, created
// exclusively so that no other file is overwritten by the filter.
xrayc::SigTemp makeCorrfiltFile(const std::string& outname) {
    std::string base;
    xrayc::fnmMerge("corrfilt", outname, &base);
    for (int attempt = 1;; ++attempt) {
        std::string name;
        xrayc::fnmUniq(base, &name);
        xrayc::XCFile f;
        xrayc::SigTemp made;
        std::string held;  // the name the file system knows: a logical name is not one
        const int rc = made.create(xrayc::fnmTranslate(name, "", &held), [&] {
            const int opened = f.open(name, "", "wx");
            if (opened == 0) f.close();
            return opened;
        });
        if (rc == 0) return made;
        if (attempt >= TempTries) throw f.getLastErrAsExc();
    }
}

// Removes the run's temporaries unless they are to be kept, and holds them for removal on an
// interrupt meanwhile; on an error way out the filter's output goes only while the unsorted
// reflections still exist, so no run's data is lost.
class RunTemps {
  public:
    explicit RunTemps(bool bKeep) : m_bKeep(bKeep) {}
    ~RunTemps() {
        // the filter's output is the only copy of the run's reflections until they are sorted,
        // unless the unsorted file is still there
        const bool unsortedLeft = !m_unsorted.empty() && xrayc::filExists(m_unsorted.name());
        if (!m_bSorted && !unsortedLeft) m_corrfilt.release();
        m_unsorted.release();  // a failed filter leaves the run's reflections where they are
    }
    RunTemps(const RunTemps&) = delete;
    RunTemps& operator=(const RunTemps&) = delete;

    // Where the request holds the unsorted file it makes; null when it is kept.
    xrayc::SigTemp* unsortedHold() { return m_bKeep ? nullptr : &m_unsorted; }
    void setUnsorted(const std::string& unsortedName) {
        std::string unsorted;  // held by the name the file system knows
        if (!unsortedName.empty()) xrayc::fnmTranslate(unsortedName, "", &unsorted);
        m_unsortedName = unsorted;
        if (m_unsorted.name() != unsorted) {
            m_unsorted.release();
            if (!m_bKeep && !unsorted.empty()) m_unsorted.hold(unsorted);
        }
    }
    void setCorrfilt(xrayc::SigTemp corrfilt) {
        m_corrfiltName = corrfilt.name();
        m_corrfilt.release();
        if (m_bKeep)
            corrfilt.release();
        else
            m_corrfilt = std::move(corrfilt);
    }
    void dropUnsorted() { (void)m_unsorted.remove(); }
    // The filter is through: its output holds the run's reflections.
    void filtered() {
        m_bFiltered = true;
        dropUnsorted();
    }
    void sorted() { m_bSorted = true; }
    void dropCorrfilt() { (void)m_corrfilt.remove(); }

    // After a failure between the run's integration and its sort: the file that holds the run's
    // reflections (the filter's output once the filter is through, else the unsorted file) goes
    // to the output's "_partial" name, or stays where it is when it cannot; the filter's
    // incomplete output goes unless kept. The name the reflections are in; empty when none are.
    std::string keepAside(const std::string& outname) {
        if (!m_bFiltered) dropCorrfilt();
        xrayc::SigTemp& held = m_bFiltered ? m_corrfilt : m_unsorted;
        const std::string from = m_bFiltered ? m_corrfiltName : m_unsortedName;
        if (from.empty() || !xrayc::filExists(from)) return {};
        const std::string kept = intreqKeepPartial(from, outname);
        held.release();
        return kept.empty() ? from : kept;
    }

  private:
    bool m_bKeep;
    bool m_bFiltered = false, m_bSorted = false;
    xrayc::SigTemp m_unsorted, m_corrfilt;
    std::string m_unsortedName, m_corrfiltName;  // also when kept, so not held
};

// ---- pre-filling the follow-on commands

struct FollowOn {
    CmdCommand* filter;
    CmdCommand* global;
    CmdCommand* sort;
    CmdCommand* stat;
};

// What one run hands on to the commands that usually follow it.
struct Prefill {
    int iRun;
    std::string sTitle, sOutName, sMAName, sListName, sKRPName, sGlobalOut, sExplicitSMap;
};

void prefill(const FollowOn& f, const CmdCommand& pool, const Checked& c, const Prefill& p) {
    f.filter->setArgFromString("/TITLE", "Filter [" + p.sTitle + "]", false);
    f.global->setArgFromString("/TITLE", "Global cell from [" + p.sTitle + "]", false);
    f.sort->setArgFromString("/TITLE", "Sort [" + p.sTitle + "]", false);
    f.stat->setArgFromString("/TITLE", "Statistics from [" + p.sTitle + "]", false);
    if (p.iRun < MaxSortInputs) {
        char arg[8];
        std::snprintf(arg, sizeof arg, "$%X", p.iRun + 1);
        f.sort->setArgFromString(arg, p.sOutName, false);
        // a later SORT must not take a stale input after this run's
        if (p.iRun + 1 < MaxSortInputs) {
            std::snprintf(arg, sizeof arg, "$%X", p.iRun + 2);
            f.sort->setArgFromString(arg, "$NULL", false);
        }
    }
    f.filter->setArgFromString("$1", p.sOutName, false);
    f.global->setArgFromString("$1", p.sMAName, false);
    f.stat->setArgFromString("$1", p.sOutName, false);
    for (CmdCommand* cmd : {f.filter, f.sort, f.stat}) {
        cmd->setArgFromString("/LISTFILE", p.sListName, false);
        cmd->setArgFromString("/POINTGROUP", c.sPtGps, false);
    }
    f.stat->setArgFromString("/LATTICE", c.sLatts, false);
    f.stat->setArgFromString("/ORIENTATION", p.sKRPName, false);
    f.stat->setArgFromString("/SMAP", c.sSMap, false);
    // SORT and FILTER read no parameter file, so they get the map itself
    const bool bKRP = isText(trimmed(c.sSMap), "$KRP");
    f.sort->setArgFromString("/SMAP", bKRP ? p.sExplicitSMap : c.sSMap, false);
    f.filter->setArgFromString("/SMAP", bKRP ? p.sExplicitSMap : c.sSMap, false);
    f.global->setArgFromString("$2", p.sKRPName, false);
    f.global->setArgFromString("$3", p.sGlobalOut, false);
    f.global->setArgFromString("/K2", c.sK2, false);
    f.global->setArgFromString("/L2", c.sL2, false);
    f.global->setArgFromReal("/SVD", pool.getArgAsReal("/GSVD", false), false);
    f.global->setArgFromReal("/MARQ", pool.getArgAsReal("/GMARQ", false), false);
    f.global->setArgFromInt("/CYCLIM", pool.getArgAsInt("/CYCLIM", false), false);
    f.global->setArgFromInt("/MIN", pool.getArgAsInt("/GMIN", false), false);
}

// The map as SORT and FILTER take it: the first entry, then each later non-zero entry.
std::string explicitSMap(const xrayc::XCVector<int>& map) {
    std::string s = std::to_string(map.az(0));
    for (int i = 1; i < static_cast<int>(map.size()); ++i)
        if (map.az(i) != 0) s += "," + std::to_string(map.az(i));
    return s;
}

// ---- the request record

IntReqInput requestRecord(const CmdCommand& pool, const CmdCommand& configure, const Checked& c,
                          int iRun, const std::string& sOutDir, double exposure, int iVerbosity) {
    auto str = [&](const char* a) { return pool.getArgAsString(a, false); };
    auto real = [&](const char* a) { return pool.getArgAsReal(a, false); };
    auto num = [&](const char* a) { return pool.getArgAsInt(a, false); };
    auto on = [&](const char* a) { return isOn(pool, a); };
    const size_t r = static_cast<size_t>(iRun);
    IntReqInput q;
    q.m_title = str("/TITLE");
    q.m_file = c.vInputNames[r];
    q.m_dflt = "";
    q.m_outdir = sOutDir;
    q.m_amaskname = str("/AMNAME");
    q.m_bgname = isText(trimmed(q.m_amaskname), "$OLD") ? "$OLD" : "$NEW";
    q.m_spaname = str("/SPATIAL");
    q.m_krpname = c.vKRPNames[r];
    q.m_outname = c.vOutputNames[r];
    q.m_locmask = c.vL1;
    q.m_startang = {real("/2THETA"), real("/OMEGA"), real("/PHI"), real("/CHI")};
    q.m_timeout = real("/TIMEOUT");
    q.m_ortupdscale = real("/ORTUPDSCALE");
    q.m_resmax = real("/RESOLUTION");
    q.m_fiovsmin = real("/IOVSIGMA");
    q.m_fmu = configure.getArgAsReal("/AIRMU", false);
    q.m_facetrn = configure.getArgAsReal("/FACETRN", false);
    q.m_phosphor_efficiency = configure.getArgAsReal("/PHOSPHOR_ABS", false);
    q.m_tau = configure.getArgAsReal("/VERTICAL_TILT", false);
    q.m_ttm = real("/TTM");
    q.m_angrange = real("/WIDTH");
    q.m_spread = real("/ZSIZE");
    q.m_xspotsize = real("/XSIZE");
    q.m_yspotsize = real("/YSIZE");
    q.m_ssbias = real("/SSBIAS");
    q.m_esdscale = real("/ESDSCALE");
    q.m_actthresh = real("/ACTTHRESH");
    q.m_strongthresh = real("/STRONG");
    q.m_profthresh = real("/TPROF");
    q.m_dProfileLsWorstRes = real("/LRES");
    q.m_dProfileLsNSigMax = real("/LTHR");
    q.m_dProfileLsWeight = real("/LWT");
    q.m_exposure = exposure;
    q.m_machine_error = real("/MACHINE_ERROR");
    q.m_monroll = real("/ROLL");
    q.m_volscale0 = 1.0;
    q.m_voltarget = real("/VOLTARGET");
    q.m_volangstroms = real("/VOLANGSTROMS");
    q.m_twinboxratio = real("/TWINBOXRATIO");
    q.m_twinseparation = real("/TWINSEPARATION");
    q.m_twinmincomvol = real("/TWINMINCOMVOL");
    q.m_lorentz_cutoff = real("/LORENTZ");
    q.m_lorentz_cutoff_model = real("/LORMODEL");
    q.m_fmax_missing = real("/MISSING");
    q.m_diamond_phi = real("/DAPHI");
    q.m_diamond_aperture = real("/DAAP");
    q.m_nframes = 0;  // set by the caller from the run's frame count
    q.m_ibgfreq = num("/SNAP");
    q.m_ishfreq = num("/SNAP");
    q.m_iaxis = num("/IAXIS");
    q.m_median = num("/MEDMSK");
    q.m_ishrink = num("/SHRMSK");
    q.m_icryst = num("/CRYSTAL");
    q.m_ibatno = num("/BATCH") + iRun;
    q.m_iverbosity = iVerbosity;
    q.m_nlsrefine = num("/LSFREQ");
    q.m_ibeam = !on("/BMON") ? 0 : on("/SEPBMON") ? 1 : 2;
    q.m_iqueuehalf = num("/QUEUEHALF");
    q.m_iprofxhalf = num("/PROFXHALF");
    q.m_iprofyhalf = num("/PROFYHALF");
    q.m_iprofzhalf = num("/PROFZHALF");
    q.m_irun = iRun + 1;
    q.m_maxsatind = num("/MAXSATIND");
    q.m_iwtmeth = num("/WTMETH");
    q.m_bUsePartial = false;
    q.m_bFixedSpotSize = on("/NORESIZE");
    q.m_bForceBgOff = on("/INDIVBG");
    q.m_bBgPlanar = on("/PLANEBG");
    q.m_bProfileLS = on("/LSFIT");
    q.m_bPrfBlend = on("/BLEND");
    q.m_bWriteMarkups = on("/MARKUPS");
    q.m_bWide = on("/WIDE");
    q.m_bAlpha12 = true;
    q.m_bDeconvolveA12 = on("/DECONVOLVEA12");
    q.m_bNoFull = on("/NOFULL");
    q.m_bDistFromFrames = on("/DFRAME");
    return q;
}

struct IntcmdState {
    IntcmdRequest request;  // empty: intReq
};

IntcmdState s_intcmd;

int callRequest(const IntReqInput& q, SampCompound* samp, double* dEndingExp, double* dFitScale,
                int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
                std::string* sUnsortName) {
    if (s_intcmd.request)
        return s_intcmd.request(q, samp, dEndingExp, dFitScale, nComponents, bTPR, sOutNameUsed,
                                sErrInt, sUnsortName);
    return intReq(q, samp, dEndingExp, dFitScale, nComponents, bTPR, sOutNameUsed, sErrInt,
                  sUnsortName);
}

// The topped-peak filter on a run's (or the merged) file: every component keys its groups by
// the first point group.
void filterTopped(const Checked& c, const std::string& name, bool bKeep, int iVerbosity) {
    int ipointgp[MaxGroups], ifriedel[MaxGroups];
    for (int k = 0; k < MaxGroups; ++k) {
        ipointgp[k] = c.vPtGps[0].m_ipointgp;
        ifriedel[k] = c.vPtGps[0].m_bCentro ? 1 : 0;
    }
    TopfiltStats stats{};
    topfilt(name, "", bKeep ? "_uf" : "", false, false, iVerbosity, ipointgp, ifriedel, &stats,
            listPutLine, listPutWarn);
}

// FILTER and STATISTICS take the last reflection file made.
void pointFollowOnsAt(const FollowOn& f, const std::string& name, const std::string& sList) {
    for (CmdCommand* cmd : {f.filter, f.stat}) {
        cmd->setArgFromString("$1", name, false);
        cmd->setArgFromString("/LISTFILE", sList, false);
    }
}

// What the steps of one INTEGRATE share, from the checks to the end of the command. The guards
// are made where the command reaches them and undone in reverse order on every way out.
struct Command {
    const CmdCommand& pool;
    Checked c;
    FollowOn f{};
    SampCompound samp{};
    std::optional<CmdstepCurrentSample> current{};  // the model installed as the current one
    std::optional<StoreGuard> store{};
    std::optional<LinkGuard> link{};

    // the preparation
    bool bForceNew = false, bKeep = false, bMakePlots = false;
    int iVerbosity = 0, iBatch = 0;
    std::string sTitle{}, sListName{}, sMAName{}, sGlobalOut{}, sExplicitSMap{};
    std::vector<int> vNFrames{};
    int nRunsGiven = 0;

    // the runs: how many are (or, after a failed later run, were) integrated, the running
    // exposure, the files for the merge and the error of a failed later run
    int nRunsDone = 0;
    double exposure = 0.0;
    bool bAnyTPR = false;
    std::vector<std::string> vSortInNames{};
    std::string sErrLater{};
};

// Every file name the command was given or has made.
std::vector<std::string> namesInUse(const Checked& c) {
    std::vector<std::string> v = c.vOutputNames;
    v.insert(v.end(), c.vKRPNames.begin(), c.vKRPNames.end());
    v.insert(v.end(), c.vInputNames.begin(), c.vInputNames.end());
    return v;
}

// A name after the first output name, with cLetter, clear of every file name the command was
// given or has made.
std::string derivedName(const Checked& c, char cLetter, bool bMerge) {
    std::vector<std::string> vCheck = namesInUse(c);
    std::string name;
    if (intcmdNewBaseName(c.vOutputNames[0], cLetter, vCheck, &name) != 0) {
        if (bMerge) throw IntCmdErrMergeOutName(__LINE__, name);
        throw IntCmdErrDecayName(__LINE__, name);
    }
    return name;
}

// Per-sample constraint lists of the refinement: entry i for sample i, the last given entry
// repeated.
void perSample(const std::vector<int>& given, int* out) {
    for (int i = 0; i < MaxGroups; ++i) {
        const size_t k = std::min(static_cast<size_t>(i), given.empty() ? 0 : given.size() - 1);
        out[i] = given.empty() ? 0 : given[k];
    }
}

void globalRefinement(Command& a, const std::string& sNameM, const std::string& sNameU,
                      bool bConstrained) {
    const CmdCommand& pool = a.pool;
    listPutLine("");
    listPutLineStamped("Unconstrained global unit cell refinement ==============", false);
    intiSendBegOfUGlobal();
    const int limit = std::clamp(pool.getArgAsInt("/GREFLIM", false), 20, 100000);
    int crysys[MaxGroups], mask[MaxGroups];
    perSample(a.c.vK2, crysys);
    perSample(a.c.vL2, mask);
    for (int i = 0; i < a.samp.nSamples() && i < MaxGroups; ++i) {
        a.samp.s_iCrysys(i, 0);
        a.samp.s_iMask(i, mask[i]);
    }
    const std::string sTitle = pool.getArgAsString("/TITLE", false);
    const double rlverr = static_cast<float>(pool.getArgAsReal("/GRLVERR", false));
    const int verbosity = std::max(a.iVerbosity, 2);
    auto refine = [&](const std::string& out, bool bUnconstrained) {
        int nc = 0;
        std::string sErr;
        if (globls(sTitle, a.c.vKRPNames[0], "", out, "", &a.samp, crysys, mask, bUnconstrained,
                   rlverr, limit, verbosity, &nc, &sErr) != 0)
            throw IntCmdErrLS(__LINE__, sErr);
    };
    refine(sNameU, true);
    if (bConstrained) {
        listPutLine("");
        listPutLineStamped("Constrained global unit cell refinement =================", false);
        intiSendBegOfCGlobal();
        for (int i = 0; i < a.samp.nSamples() && i < MaxGroups; ++i) a.samp.s_iCrysys(i, crysys[i]);
        refine(sNameM, false);
    }
    listPutLine("");
    listPutLineStamped("End global unit cell refinement =========================", false);
}

// The time-decay corrected reflections and their parameter file, read from sNameM.
void decayCorrection(Command& a, const std::string& sInput, const std::string& sNameM,
                     const std::string& sParamExt) {
    const CmdCommand& pool = a.pool;
    const std::string sDecayName = derivedName(a.c, 't', false);
    const std::string sListName = withExtension(sDecayName, "._ls");
    listOpen(sListName, "*._ls", a.bForceNew);
    listPutLine("");
    listPutLineStamped("Time-decay correction ===================================", false);
    intiSendBegOfDecay();

    int n = 0;
    double slope = 0, yintr = 0, stl2min = 0, stl2max = 0, decaymax = 0;
    decay(sInput, "", pool.getArgAsReal("/STRONG", false), a.iVerbosity, &n, &slope, &yintr,
          &stl2min, &stl2max, listPutLine, listPutWarn);
    decayApply(sInput, "", sDecayName, "", slope, yintr, a.iVerbosity, &decaymax, listPutLine,
               listPutWarn);

    std::string sRead;
    xrayc::fnmMerge(sParamExt, sNameM, &sRead);
    KRP k;
    bool bRead = true;
    try {
        k.read(sParamExt, sNameM, listPutCons, 0.0);
    } catch (const xrayc::XCErr&) {
        bRead = false;
    }
    if (!bRead) {
        listPutLine("");
        listPutWarn(
            2, true,
            "Can't read .krp/.spin file " + sRead + ". No *t.* output .krp/.spin file written!");
    } else {
        // each component carries its own sample's Q-vectors
        k.clearQVec();
        for (int fc = 0; fc < a.samp.nTotalComponents() && fc < MaxGroups; ++fc) {
            const int is = a.samp.f_iSample(fc);
            for (int iv = 0; iv < a.samp.s_nSatIndices(is) && k.getnQVec(fc) < 3; ++iv) {
                const xrayc::XCVector<double>* q = a.samp.s_pQi(is, 0, iv);
                if (!q) break;
                const float v[3] = {static_cast<float>(q->az(0)), static_cast<float>(q->az(1)),
                                    static_cast<float>(q->az(2))};
                k.setQVec(v, fc);
                // the file writes the vectors of its first slots only: reach this component's
                if (k.getNumSamples() < fc + 1) k.setNumSamples(fc + 1);
            }
        }
        auto theta = [&](double stl2) {
            const double v = std::clamp(std::sqrt(std::max(stl2, 0.0)) * k.getAlphaBar(), 0.0, 1.0);
            return std::asin(v) * 180.0 / M_PI;
        };
        const double thmin = theta(stl2min), thmax = theta(stl2max);
        a.samp.setTD(n, thmin, thmax, slope, yintr, decaymax);
        k.setZentTdNRefl(n);
        k.setZentTdThMin(static_cast<float>(thmin));
        k.setZentTdThMax(static_cast<float>(thmax));
        k.write(withExtension(sDecayName, sParamExt), "", true);
    }

    const std::string sTitle = pool.getArgAsString("/TITLE", false);
    statReq(sTitle, sDecayName, "", "", isOn(pool, "/PLOT"), &a.samp);
    int nnew = 0;
    sampRfSeparateSamples(a.samp, sDecayName, "", &nnew, listPutLine);
    pointFollowOnsAt(a.f, sDecayName, sListName);
}

// Everything after the runs: merge, split, local averages, global refinement and decay.
void afterRuns(Command& a) {
    const CmdCommand& pool = a.pool;
    Checked& c = a.c;
    const std::string sTitle = pool.getArgAsString("/TITLE", false);
    const bool bKeep = isOn(pool, "/KEEP");
    const std::string sFirstOut = c.vOutputNames[0];
    const std::string sMergeNameM = derivedName(c, 'm', true);
    const std::string sMergeNameU = derivedName(c, 'u', true);
    const std::string sKRPExt = extensionOf(c.vKRPNames[0]);
    const std::string sParamExt = isText(sKRPExt, ".spin") ? sKRPExt : ".krp";

    int nnew = 0;
    if (a.nRunsDone == 1) {
        // the per-run step filters topped peaks only when a single run was asked for
        if (a.bAnyTPR && a.nRunsGiven > 1) filterTopped(c, sFirstOut, bKeep, a.iVerbosity);
        sampRfSeparateSamples(a.samp, sFirstOut, "", &nnew, listPutLine);
    } else {
        a.f.sort->setArgFromString("/OUTPUT", sMergeNameM, false);
        const std::string sListName = withExtension(sMergeNameM, "._ls");
        listOpen(sListName, "*._ls", a.bForceNew);
        ovrAllPrint(listPutLine);
        intiSendBegOfMerge();
        sortReq(sTitle, a.vSortInNames, "", sMergeNameM, "", nullptr);
        if (a.bAnyTPR) filterTopped(c, sMergeNameM, bKeep, a.iVerbosity);
        const std::string sCopy = withExtension(sMergeNameM, sParamExt);
        std::string sErr;
        if (krpCopyFile(c.vKRPNames[0], "", sCopy, "", listPutCons, sErr) != 0)
            throw IntCmdErrCopyKRP(__LINE__, sCopy);
        statReq(sTitle, sMergeNameM, "", "", isOn(pool, "/PLOT"), &a.samp);
        sampRfSeparateSamples(a.samp, sMergeNameM, "", &nnew, listPutLine);
        pointFollowOnsAt(a.f, sMergeNameM, sListName);
        c.vOutputNames.push_back(sMergeNameM);
    }

    if (pool.getArgAsInt("/LSFREQ", false) >= 1 && a.iVerbosity >= 1) {
        listPutLine("");
        listPutLineStamped("Local LS refinement averages ==============", false);
        zentaLSLocalPrint(a.iVerbosity, listPutLine, listPutWarn);
    }

    zentalsSetWtAndFilt(pool.getArgAsInt("/WTMETH", false),
                        static_cast<float>(pool.getArgAsReal("/GSVD", false)),
                        static_cast<float>(pool.getArgAsReal("/GMARQ", false)),
                        static_cast<float>(pool.getArgAsReal("/ZW", false)),
                        pool.getArgAsInt("/CYCLIM", false), pool.getArgAsInt("/GMIN", false));
    zentalsSetMonteCarlo(pool.getArgAsInt("/NSIM", false), pool.getArgAsInt("/SEED", false),
                         pool.getArgAsReal("/MMIC", false), pool.getArgAsReal("/SMIC", false),
                         pool.getArgAsInt("/MCVERB", false), pool.getArgAsInt("/MCREFLIM", false),
                         isOn(pool, "/MCESDS"));

    std::string sNameM = c.vKRPNames[0];
    if (isOn(pool, "/GLOBAL")) {
        const bool bConstrained = std::any_of(c.vK2.begin(), c.vK2.end(), [](int k) { return k; });
        sNameM = withExtension(sMergeNameM, sParamExt);
        const std::string sNameU = bConstrained ? withExtension(sMergeNameU, sParamExt) : sNameM;
        globalRefinement(a, sNameM, sNameU, bConstrained);
    }

    if (!isOn(pool, "/NODECAY"))
        decayCorrection(a, a.nRunsDone > 1 ? sMergeNameM : sFirstOut, sNameM, sParamExt);
}

}  // namespace

void intcmdSetRequest(IntcmdRequest f) {
    s_intcmd.request = std::move(f);
}

namespace {

// Entry settings: debug output, mosaic overrides and the background statistics of a new command.
void enterCommand() {
    cmdstepRouteDebug();
    cfgcmdResetMosaic();
    bgfInitializeIntegration();
}

// The first run's list file, the saved configuration and the command echoed into the listing.
void openListingAndSave(Command& a) {
    const CmdCommand& pool = a.pool;
    a.bForceNew = !isOn(pool, "/APPEND");
    const std::string sFirstOut = a.c.vOutputNames.empty() ? std::string() : a.c.vOutputNames[0];
    a.sListName = withExtension(sFirstOut, "._ls");
    listOpen(a.sListName, "*._ls", a.bForceNew);
    a.iVerbosity = pool.getArgAsInt("/VERBOSITY", false);
    cmdstepSaveConfiguration(Errs);
    pgmCmdScript(pool, CmdScriptWidth);
}

void findFollowOns(Command& a) {
    const char* const names[] = {"FILTER", "GLOBAL", "SORT", "STATISTICS"};
    CmdCommand** slots[] = {&a.f.filter, &a.f.global, &a.f.sort, &a.f.stat};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = zentPoolFindCmd(names[i]);
        if (!*slots[i]) throw IntCmdErrPool(__LINE__, names[i]);
    }
}

// The sample model, installed as the current one, and the strong-spot store beside the first
// output; the store is closed on every way out from here, also when it could not be made.
void setUpSampleAndStore(Command& a) {
    const CmdCommand& pool = a.pool;
    a.current.emplace(&a.samp);
    buildModel(a.c, pool.getArgAsInt("/MAXSATIND", false), &a.samp);
    a.store.emplace();
    if (globlsInit(a.sMAName, "*._ma", static_cast<float>(pool.getArgAsReal("/STRONG", false))) !=
        0)
        throw IntCmdErrMAFile(__LINE__, a.sMAName);
}

// One parameter-file name per run, ".raw" on output names without an extension, the store's
// name and the title.
void settleNames(Command& a) {
    Checked& c = a.c;
    a.nRunsGiven = static_cast<int>(c.vInputNames.size());
    a.nRunsDone = a.nRunsGiven;
    if (c.vKRPNames.empty()) c.vKRPNames.emplace_back();
    while (static_cast<int>(c.vKRPNames.size()) < a.nRunsGiven)
        c.vKRPNames.push_back(c.vKRPNames.back());
    for (std::string& name : c.vOutputNames) {
        std::string merged;
        name = xrayc::fnmMerge(name, "*.raw", &merged);
    }
    a.sMAName = withExtension(c.vOutputNames.empty() ? std::string() : c.vOutputNames[0], "._ma");
    a.sTitle = a.pool.getArgAsString("/TITLE", false);
}

// One frame count per run; a command without runs fails here.
void settleRunLists(Command& a) {
    if (a.nRunsGiven == 0) throw IntCmdErrNoRuns(__LINE__);
    a.vNFrames.assign(static_cast<size_t>(a.nRunsGiven), 0);
    std::string sErr;
    if (pgmParseListOfInt(a.pool.getArgAsString("/NFRAMES", false), 0, 9999, &sErr, &a.vNFrames,
                          a.nRunsGiven) < 1)
        throw IntCmdErrNFrames(__LINE__, sErr);
}

// Frame normalisation and local refinement averages reset, the client link told (and told the
// end on every way out from here), the refinement during integration set and the clock started.
void startIntegration(Command& a) {
    const CmdCommand& pool = a.pool;
    intResetFrameNorm();
    zentaLSLocalInit();
    a.link.emplace();
    zentalsSetWtAndFilt(pool.getArgAsInt("/WTMETH", false),
                        static_cast<float>(pool.getArgAsReal("/LSVD", false)),
                        static_cast<float>(pool.getArgAsReal("/LMARQ", false)),
                        static_cast<float>(pool.getArgAsReal("/ZW", false)),
                        pool.getArgAsInt("/CYCLIM", false), pool.getArgAsInt("/LMIN", false));
    // the refinements of a run see few spots, often of a few settings only: their filter must
    // hold what those cannot determine, not what has a small unit, such as the beam centre
    zentalsSetScaledFilter(true);
    xrayc::timSince(1, true);

    a.iBatch = pool.getArgAsInt("/BATCH", false);
    a.exposure = pool.getArgAsReal("/EXPOSURE", false);
    a.bMakePlots = isOn(pool, "/PLOT");
    a.bAnyTPR = false;
    a.bKeep = isOn(pool, "/KEEP");
}

Prefill prefillOf(const Command& a, int iRun, const std::string& sOutName,
                  const std::string& sList) {
    return Prefill{iRun,         a.sTitle,       sOutName,
                   a.sMAName,    sList,          a.c.vKRPNames[static_cast<size_t>(iRun)],
                   a.sGlobalOut, a.sExplicitSMap};
}

// The names the runs hand on to the follow-on commands: the global refinement's output, the same
// for every run and clear of every name given, and the explicit sample map. Every value the runs
// and the steps after them will hand on, with the names the runs will write, is tried on copies
// first, so that a value a follow-on command refuses (a title or a name longer than the
// configuration file takes) fails the command before its listing, the configuration or any
// output is written.
void settleFollowOnValues(Command& a) {
    if (a.nRunsGiven == 0) return;  // the command fails for want of runs
    const Checked& c = a.c;
    std::vector<std::string> vCheck = namesInUse(c);
    std::string sGlobName;
    if (intcmdNewBaseName(c.vOutputNames[0], 'g', vCheck, &sGlobName) != 0)
        throw IntCmdErrGlobOutName(__LINE__, sGlobName);
    const std::string sKRPExt = extensionOf(c.vKRPNames[0]);
    a.sGlobalOut = withExtension(sGlobName, isText(sKRPExt, ".spin") ? sKRPExt : ".krp");
    a.sExplicitSMap = explicitSMap(c.ivSMap);

    CmdCommand cf, cg, cs, ct;
    cf.copy(*a.f.filter);
    cg.copy(*a.f.global);
    cs.copy(*a.f.sort);
    ct.copy(*a.f.stat);
    const FollowOn copies{&cf, &cg, &cs, &ct};
    // the runs' outputs, the merged file of several runs, then the time-decay corrected one
    Checked after = c;
    after.vOutputNames = c.vWrittenNames;
    std::string merged, decayed;
    if (a.nRunsGiven > 1) {
        merged = derivedName(after, 'm', true);
        after.vOutputNames.push_back(merged);
    }
    if (!isOn(a.pool, "/NODECAY")) decayed = derivedName(after, 't', false);
    try {
        for (int iRun = 0; iRun < a.nRunsGiven; ++iRun) {
            const std::string& out = after.vOutputNames[static_cast<size_t>(iRun)];
            prefill(copies, a.pool, c, prefillOf(a, iRun, out, withExtension(out, "._ls")));
        }
        if (!merged.empty()) {
            cs.setArgFromString("/OUTPUT", merged, false);
            pointFollowOnsAt(copies, merged, withExtension(merged, "._ls"));
        }
        if (!decayed.empty()) pointFollowOnsAt(copies, decayed, withExtension(decayed, "._ls"));
    } catch (const xrayc::XCErr& e) {
        throw IntCmdErrHandOn(__LINE__, e.what());
    }
}

// Whether a file may be read, asked without opening it (a FIFO opened here would wait for its
// writer, and then again in the run); for one that may not, fail raises its reader's error, the
// same the run would meet.
void checkReadable(const std::string& name, const std::function<void()>& fail) {
    std::string full;
    xrayc::fnmTranslate(name, "", &full);
    if (::access(full.c_str(), R_OK) != 0) fail();
}

// Whether the name is a regular file, which may be read twice (a FIFO's content would be gone
// when the run reads it).
bool isRegularFile(const std::string& name) {
    std::string full;
    xrayc::fnmTranslate(name, "", &full);
    std::error_code ec;
    return std::filesystem::is_regular_file(full, ec);
}

// What the runs will read besides their frames, checked now: a parameter file that cannot be
// read or does not parse or fit the sample map, a spatial calibration or a mask named by its
// file that cannot be read fails the command with its reader's error before anything is
// computed or written. With a timeout the runs wait for their parameter files, which may still
// be on their way.
void checkRunInputs(const Command& a) {
    const CmdCommand& pool = a.pool;
    const double timeout = pool.getArgAsReal("/TIMEOUT", false);
    SampCompound samp;
    buildModel(a.c, pool.getArgAsInt("/MAXSATIND", false), &samp);
    std::set<std::string> seen;
    for (const std::string& name : a.c.vKRPNames) {
        if (timeout > 0.0 || !seen.insert(name).second) continue;
        std::string merged;
        xrayc::fnmMerge(name, ".krp", &merged);
        checkReadable(merged, [&] { KRP().read(merged, "", listPutCons, 0.0); });
        if (isRegularFile(merged)) krpreqCheckFile(merged, "", samp);
    }
    const std::string spa = trimmed(pool.getArgAsString("/SPATIAL", false));
    if (xrayc::strCompare(spa, "$NULL", true, 5) != 0 &&
        xrayc::strCompare(spa, "$KRP", true, 4) != 0) {
        std::string merged;
        xrayc::fnmMerge(spa, "._ix", &merged);
        checkReadable(merged, [&] { SpaIndexedSpots().readIndexFile(merged, ""); });
    }
    bgfCheckNamedInput(trimmed(pool.getArgAsString("/AMNAME", false)), "._am");
}

// The run's listing (the first run keeps the command's), the background's averaging length, the
// frame-header overrides and the scan-axis tilt; gives the CONFIGURE entry.
const CmdCommand& setUpRun(Command& a, int iRun) {
    const CmdCommand& pool = a.pool;
    Checked& c = a.c;
    if (iRun > 0) {
        a.sListName = withExtension(c.vOutputNames[static_cast<size_t>(iRun)], "._ls");
        listOpen(a.sListName, "*._ls", a.bForceNew);
        pgmCmdScript(pool, CmdScriptWidth);
    }
    intcmdListMultipleRuns(iRun, a.iBatch + iRun, c.vInputNames, c.vOutputNames, c.vKRPNames,
                           a.vNFrames);
    bgfFrame()->setLog2Length(pool.getArgAsInt("/BGCSCALE", false) + 4);
    const float angles[4] = {static_cast<float>(pool.getArgAsReal("/2THETA", false)),
                             static_cast<float>(pool.getArgAsReal("/OMEGA", false)),
                             static_cast<float>(pool.getArgAsReal("/PHI", false)),
                             static_cast<float>(pool.getArgAsReal("/CHI", false))};
    intoSetFrameOverrides(static_cast<IntAxis>(pool.getArgAsInt("/IAXIS", false)), angles,
                          static_cast<float>(pool.getArgAsReal("/WIDTH", false)),
                          static_cast<float>(pool.getArgAsReal("/OVRTIME", false)),
                          pool.getArgAsInt("/NEXP", false));
    const CmdCommand* configure = zentPoolFindCmd("CONFIGURE");
    if (!configure) throw IntCmdErrPool(__LINE__, "CONFIGURE");
    sangSetTau(configure->getArgAsReal("/VERTICAL_TILT", false));
    return *configure;
}

// What one run's integration request hands back.
struct RunResult {
    int iErrInt = 0;
    double dEndingExp = 0.0, dFitScale = 1.0;
    int nComponents = 0;
    bool bTPR = false;
    std::string sOutNameUsed{}, sErrInt{}, sUnsortName{};
};

// The integration request of one run; whatever it throws becomes the run's error. The run's
// output name becomes the one the request used.
RunResult integrateRun(Command& a, int iRun, const CmdCommand& configure, RunTemps& temps) {
    Checked& c = a.c;
    const size_t r = static_cast<size_t>(iRun);
    std::string sOutDir;
    xrayc::fnmMask(c.vOutputNames[r], "A::B:[C]", &sOutDir);
    IntReqInput q = requestRecord(a.pool, configure, c, iRun, sOutDir, a.exposure, a.iVerbosity);
    q.m_nframes = a.vNFrames[r];
    q.m_unsortedHold = temps.unsortedHold();

    RunResult res;
    res.dEndingExp = a.exposure;
    try {
        res.iErrInt = callRequest(q, &a.samp, &res.dEndingExp, &res.dFitScale, &res.nComponents,
                                  &res.bTPR, &res.sOutNameUsed, &res.sErrInt, &res.sUnsortName);
    } catch (const xrayc::XCErr& e) {
        res.iErrInt = -1;
        res.sErrInt = e.noMemory() ? intNoMemoryText(e.what()) : e.what();
    } catch (const std::bad_alloc&) {
        res.iErrInt = -1;
        res.sErrInt = intNoMemoryText();
    } catch (const std::exception& e) {
        res.iErrInt = -1;
        res.sErrInt = e.what();
    } catch (...) {
        res.iErrInt = -1;
        res.sErrInt = "Unknown exception";
    }
    if (res.iErrInt != 0 && res.sErrInt.empty())
        res.sErrInt = "error status " + std::to_string(res.iErrInt);
    if (!res.sOutNameUsed.empty()) c.vOutputNames[r] = res.sOutNameUsed;
    return res;
}

// A failed run: the first ends the command; a later one ends the runs, which are post-processed
// before its error is raised.
void endRunsAt(Command& a, int iRun, const RunResult& res, RunTemps& temps) {
    // the request keeps what a failed run gathered under a name of its own; the working file
    // never outlives it, whichever run failed
    temps.setUnsorted(res.sUnsortName);
    temps.dropUnsorted();
    if (iRun == 0) throw IntCmdErrInt(__LINE__, res.sErrInt);
    a.nRunsDone = iRun;
    listPutWarn(2, true, res.sErrInt);
    listPutWarn(3, true, "Post-processing previously integrated runs...");
    a.sErrLater = res.sErrInt;
}

// The chain on the run's reflections: profile-correlation filter, sort, topped-peak filter (single
// run only) and statistics; then the follow-on commands are filled in for the run.
void processRun(Command& a, int iRun, const RunResult& res, RunTemps& temps, BgfRunFrames& frames) {
    const CmdCommand& pool = a.pool;
    const std::string& sOut = a.c.vOutputNames[static_cast<size_t>(iRun)];
    temps.setUnsorted(res.sUnsortName);
    try {
        xrayc::SigTemp corrfilt = makeCorrfiltFile(sOut);
        const std::string sCorfiltName = corrfilt.name();
        temps.setCorrfilt(std::move(corrfilt));
        ovrFilter(res.sUnsortName, "", sCorfiltName, "", !isOn(pool, "/NOCORFILT"),
                  CorrFiltThreshold, res.dFitScale, a.iVerbosity, listPutLine, listPutWarn);
        temps.filtered();
        sortReq(a.sTitle, {sCorfiltName}, "", sOut, "", &a.samp);
    } catch (...) {
        // an output that cannot be written, or memory run out: the run's reflections are all
        // the run has made
        const std::string kept = temps.keepAside(sOut);
        if (kept.empty()) throw;
        try {
            throw;
        } catch (xrayc::XCErr& e) {
            e.appMessage("; reflections kept in " + kept);
            throw;
        }
    }
    temps.sorted();
    temps.dropCorrfilt();
    frames.commit();  // the run's mask and initial background go with its reflections

    if (a.bAnyTPR && a.nRunsGiven == 1)
        filterTopped(a.c, a.c.vOutputNames[0], a.bKeep, a.iVerbosity);
    statReq(a.sTitle, sOut, "", "", a.bMakePlots, &a.samp);

    a.vSortInNames.push_back(sOut);
    prefill(a.f, pool, a.c, prefillOf(a, iRun, sOut, a.sListName));
}

// One run; false when it failed and the runs end.
bool runOne(Command& a, int iRun) {
    const CmdCommand& configure = setUpRun(a, iRun);
    // the frames the run makes replace an earlier run's only once its reflections are sorted
    BgfRunFrames frames;
    RunTemps temps(a.bKeep);
    const RunResult res = integrateRun(a, iRun, configure, temps);
    if (res.iErrInt != 0) {
        endRunsAt(a, iRun, res, temps);
        return false;
    }
    a.exposure = res.dEndingExp;
    // a failed run's topped peaks never reach the files filtered
    if (isOn(a.pool, "/TOPFILT") && res.bTPR) a.bAnyTPR = true;
    processRun(a, iRun, res, temps, frames);
    return true;
}

}  // namespace

int intCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd) {
    enterCommand();
    const bool bMenu = cmdstepMerge(bScriptMode, command, poolCmd, Errs);
    Checked c;
    if (menuAndChecks(bMenu, poolCmd, &c) == CMDSTEP_MENU_LEFT) return CMDSTEP_MENU_LEFT;
    Command a{*poolCmd, std::move(c)};

    // preparation: what the command hands on is tried before anything is written
    findFollowOns(a);
    settleNames(a);
    settleFollowOnValues(a);
    if (a.nRunsGiven > 0) checkRunInputs(a);
    openListingAndSave(a);
    setUpSampleAndStore(a);
    settleRunLists(a);
    startIntegration(a);

    // the runs, one after the other; a failed later run ends them
    for (int iRun = 0; iRun < a.nRunsGiven; ++iRun)
        if (!runOne(a, iRun)) break;
    a.link->sendEnd();
    afterRuns(a);

    // a later run's failure is reported once the runs before it are post-processed
    if (!a.sErrLater.empty()) throw IntCmdErrInt(__LINE__, a.sErrLater);
    a.store->finish(a.sMAName);
    return 0;
}
