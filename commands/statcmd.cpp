#include "commands/statcmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "commands/cmdsteps.h"
#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/symm_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "reflections/rf_cell.h"
#include "reflections/stat_lib.h"
#include "shell/pgm_list.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/vec_lib.h"

namespace {

const char* const Facility = "STCMD";
const int FacilityNumber = 2039;
const int DbgLevel = 10;

class StCmdErr : public xrayc::XCErr {
  public:
    StCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class StCmdErrNPtGps : public StCmdErr {
  public:
    StCmdErrNPtGps(int line, const std::string& s)
        : StCmdErr(1, line, "Too many point groups: " + s) {}
};

class StCmdErrBadPtGp : public StCmdErr {
  public:
    StCmdErrBadPtGp(int line, const std::string& s)
        : StCmdErr(2, line, "Unrecognized point group: " + s) {}
};

class StCmdErrNLats : public StCmdErr {
  public:
    StCmdErrNLats(int line, const std::string& s)
        : StCmdErr(3, line, "Too many lattice types: " + s) {}
};

class StCmdErrBadLat : public StCmdErr {
  public:
    StCmdErrBadLat(int line, const std::string& s)
        : StCmdErr(4, line, "Unrecognized lattice type: " + s) {}
};

class StCmdErrKRPSMap : public StCmdErr {
  public:
    explicit StCmdErrKRPSMap(int line)
        : StCmdErr(5, line, "Can't read sample map (SMAP) from orientation file") {}
};

class StCmdErrBadSMap : public StCmdErr {
  public:
    StCmdErrBadSMap(int line, const std::string& s)
        : StCmdErr(6, line, "Can't interpret input sample map" + s) {}
};

class StCmdErrPool : public StCmdErr {
  public:
    StCmdErrPool(int line, const std::string& cmd)
        : StCmdErr(7, line, "Can't access pool data for command: " + cmd) {}
};

class StCmdErrNullSMap : public StCmdErr {
  public:
    explicit StCmdErrNullSMap(int line)
        : StCmdErr(8, line, "Sample map \"$KRP\" is inconsistent with KRP file \"$NULL\"") {}
};

class StCmdErrMissingArgs : public StCmdErr {
  public:
    StCmdErrMissingArgs(int line, const std::string& s)
        : StCmdErr(10, line, "Can't interpret STATISTICS command: " + s) {}
};

class StCmdErrInput : public StCmdErr {
  public:
    StCmdErrInput(int line, const std::string& what, const std::string& name,
                  const std::string& why)
        : StCmdErr(11, line, "Can't open " + what + " " + name + ": " + why) {}
};

class StCmdErrNoScale : public StCmdErr {
  public:
    StCmdErrNoScale(int line, const std::string& missing)
        : StCmdErr(12, line,
                   "A parameter file (/ORIENTATION) needs the detector's " + missing +
                       ", which the configuration does not give: set it with CONFIGURE "
                       "/PIXPERCM=value /CMTOGRID=value, or give /ORIENTATION=$NULL") {}
};

const int MaxGroups = 8;
// Every bit but 1, 3, 4 and 5: records flagged only with those are counted.
const int StatusMask = -59;
const int SynthSize = 512;
const float SynthBeam = 256.0f;

const CmdStepErrors Errs = {
    [](const std::string& why) { throw StCmdErrMissingArgs(__LINE__, why); },
    [](const std::string& cmd) { throw StCmdErrPool(__LINE__, cmd); },
};

const CmdStepGroupErrors GroupErrs = {
    [](const std::string& s) { throw StCmdErrBadPtGp(__LINE__, s); },
    [](const std::string& s) { throw StCmdErrNPtGps(__LINE__, s); },
    [](const std::string& s) { throw StCmdErrBadSMap(__LINE__, s); },
};

std::string menuTemplate() {
    const std::string rule(79, '_');
    auto field = [](std::string label, size_t col, size_t n) {
        label.resize(col - 1, ' ');
        return label + std::string(n, '~');
    };
    const std::vector<std::string> lines = {
        field("[T]Title: ", 11, 69),
        rule,
        field("[I]Input file:", 18, 62),
        field("[L]Listing file: ", 18, 62),
        field("[M]Ori. matrix filename: ", 26, 54),
        field("[F]Make plot files ", 20, 1),
        rule,
        field("[J]Sample Map", 16, 64),
        field("[P]PointGp", 16, 64),
        field("[C]Lattice", 16, 64),
        rule,
        field("|!|Go -- begin calculation", 35, 0) + "|Q|Quit -- return to previous menu",
        rule,
    };
    std::string menu;
    for (std::string l : lines) {
        l.resize(79, ' ');
        menu += l + "\n";
    }
    return menu;
}

const std::string mMenu = menuTemplate();
const std::string mMenuCommands = "Q!";

bool isNull(const std::string& s) {
    return xrayc::strCompare(s, "$NULL", true) == 0;
}

// The coordinate module's detector, put back however the command ends: a later run must
// not inherit the synthetic frame.
class CoordState {
  public:
    CoordState()
        : m_rows(coordGetFrameRows()), m_cols(coordGetFrameColumns()), m_linear(coordGetLinear()) {
        coordGetUnwarpedBeamCenter(&m_x, &m_y);
    }
    ~CoordState() {
        coordSetFrameSize(m_rows, m_cols);
        coordSetUnwarpedBeamCenter(m_x, m_y);
        coordSetLinear(m_linear);
    }
    CoordState(const CoordState&) = delete;
    CoordState& operator=(const CoordState&) = delete;

  private:
    int m_rows, m_cols;
    bool m_linear;
    float m_x = 0.0f, m_y = 0.0f;
};

// Orientations from unit cells fitted to the reflections of each wanted component; a
// component without a fitted cell keeps a 10 Angstrom cube.
void orientFromReflections(const std::string& sReflName, const xrayc::XCVector<int>& ivSMap,
                           int nSMapFound, SampCompound* samp) {
    listPutLine("Attempting to compute cell constants from reflection file...");
    int nWanted = 0, nCells = 0;
    std::vector<double> ort(9 * MaxGroups, 0.0), detpar(6 * MaxGroups, 0.0),
        zeros(4 * MaxGroups, 0.0), trans(3 * MaxGroups, 0.0);
    xrayc::XCVector<double> cell(6, 0);
    xrayc::XCMatrix<double> b(3, 3, 0, 0);
    for (int j = 1; j <= MaxGroups; ++j) {
        const double cube[6] = {10.0, 10.0, 10.0, 90.0, 90.0, 90.0};
        for (int i = 0; i < 6; ++i) cell.az(i) = cube[i];
        if (ivSMap.az(j - 1) >= 0 && j <= nSMapFound) {
            ++nWanted;
            bool fitted = false;
            try {
                std::string sErr;
                fitted = rfComputeCell(sReflName, "*.raw", j, &cell, &sErr) == 0;
            } catch (const std::bad_alloc&) {
                throw;  // a lack of memory fails the command instead of making a cube
            } catch (const xrayc::XCErr& e) {
                if (e.noMemory()) throw;
            } catch (...) {
                // the cube stands in; the warning below tells the user
            }
            if (fitted)
                ++nCells;
            else
                for (int i = 0; i < 6; ++i) cell.az(i) = cube[i];
        }
        geoBBuild(cell, &b);
        for (int i = 0; i < 9; ++i) ort[9 * (j - 1) + i] = b.az(i);
    }
    if (nCells < nWanted) {
        listPutWarn(2, false,
                    "WARNING: Can't determine cell constants of one or more components in " +
                        xrayc::fnmTrim(sReflName, 40));
        listPutWarn(2, false, "These components will be assigned a 10 A cubic cell.");
        listPutWarn(2, true, "Some statistics (e.g., coverage) will probably be incorrect.");
    }
    const double beam[2] = {SynthBeam, SynthBeam};
    samp->setOrientations(samp->nTotalComponents(), 1000.0, 0.71073, 0.7093, 0.71359, 2.0, beam,
                          ort.data(), detpar.data(), zeros.data(), trans.data());
}

void orientFromKRP(const std::string& sKRPName, SampCompound* samp) {
    std::string sMerged, sTranslated;
    xrayc::fnmMerge(sKRPName, ".krp", &sMerged);
    xrayc::fnmTranslate(sMerged, "", &sTranslated);
    KRP krp;
    krp.read(sMerged, "", listPutCons, 0.0);
    listPutLine("Orientation read from " + xrayc::fnmTrim(sTranslated, 60));
    samp->fromKRP(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, &krp);
}

// An input that is missing or cannot be read is named before anything is made of the others.
void checkInput(const std::string& name, const char* dflt, const std::string& what) {
    std::string full;
    xrayc::fnmTranslate(name, dflt, &full);
    if (::faccessat(AT_FDCWD, full.c_str(), R_OK, AT_EACCESS) != 0)
        throw StCmdErrInput(__LINE__, what, name, std::strerror(errno));
}

// A parameter file's orientation is placed on the detector, which needs its scale and distance
// from the configuration.
void checkDetectorScale() {
    const bool pix = xrayc::frmGetPixelsPerCm() > 0.0f;
    const bool grid = xrayc::frmGetCmToGrid() >= 0.0f;
    if (pix && grid) return;
    throw StCmdErrNoScale(__LINE__, !pix && !grid ? "pixels per cm and cm-to-grid distance"
                                    : !pix        ? "pixels per cm"
                                                  : "cm-to-grid distance");
}

}  // namespace

void statReq(const std::string& sTitle, const std::string& sBase, const std::string& sDflt,
             const std::string& sTempDflt, bool bMakePlots, SampCompound* s) {
    listPutLine("");
    listPutLineStamped("Computing Reflection File Statistics ==========", false);
    listPutLine(sTitle);
    statStatistics(sTitle, sBase, sDflt, sTempDflt, StatusMask, bMakePlots, *s, listPutLine,
                   listPutWarn);
}

int statCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd) {
    const CoordState coordState;
    cmdstepRouteDebug();
    const bool bMenu = cmdstepMerge(bScriptMode, command, poolCmd, Errs);

    std::vector<SymmPointGroup> vPtGps;
    std::vector<int> vLats;
    xrayc::XCVector<int> ivSMap(MaxGroups, 0);
    int nPGFound = 0, nLatFound = 0, nSMapFound = 0;
    std::string sReflName, sKRPName;
    const int rc = cmdstepMenuAndChecks(bMenu, mMenu, mMenuCommands, poolCmd, [&] {
        std::string sErr;
        nPGFound = cmdstepPointGroups(*poolCmd, GroupErrs, &vPtGps);
        const std::string sLats = poolCmd->getArgAsString("/LATTICE", false);
        nLatFound = pgmParseListOfLatt(sLats, &sErr, &vLats, MaxGroups, 0, 7);
        if (nLatFound < 1) throw StCmdErrBadLat(__LINE__, sLats);
        if (nLatFound > MaxGroups) throw StCmdErrNLats(__LINE__, sLats);
        sReflName = poolCmd->getArgAsString("$1", false);
        sKRPName = poolCmd->getArgAsString("/ORIENTATION", false);
        const std::string sMap = poolCmd->getArgAsString("/SMAP", false);
        if (xrayc::strCompare(sMap, "$KRP", true) == 0) {
            if (isNull(sKRPName)) throw StCmdErrNullSMap(__LINE__);
            nSMapFound = krpGetSampleMaps(sKRPName, ivSMap);
            if (nSMapFound < 1) throw StCmdErrKRPSMap(__LINE__);
        } else {
            nSMapFound = pgmParseSMap(sMap, &sErr, &ivSMap);
            if (nSMapFound < 1) throw StCmdErrBadSMap(__LINE__, sErr);
        }
        pgmValidateCompoundSample(&vPtGps, &vLats, &ivSMap, nPGFound, nLatFound, nSMapFound, -9999,
                                  -9999, -9999, -9999);
    });
    if (rc == CMDSTEP_MENU_LEFT) return rc;

    // the inputs, then what the parameter file needs, before the listing is written
    checkInput(sReflName, "*.raw", "reflection file");
    if (!isNull(sKRPName)) {
        std::string krp;
        xrayc::fnmMerge(sKRPName, ".krp", &krp);
        checkInput(krp, "", "parameter file");
        checkDetectorScale();
    }
    const std::string sListName =
        cmdstepListName(poolCmd->getArgAsString("/LISTFILE", false), Errs);
    cmdstepOpenListing(sListName, *poolCmd);
    cmdstepSaveConfiguration(Errs);

    const std::vector<int> zeros(MaxGroups, 0), ones(MaxGroups, 1);
    SampCompound samp;
    const CmdstepCurrentSample current(&samp);
    samp.initSampleMap(std::max({nPGFound, nLatFound, nSMapFound}), ivSMap, vLats, vPtGps, zeros,
                       zeros, ones);

    coordSetLinear(true);
    coordSetFrameSize(SynthSize, SynthSize);
    coordSetUnwarpedBeamCenter(SynthBeam, SynthBeam);
    if (isNull(sKRPName))
        orientFromReflections(sReflName, ivSMap, nSMapFound, &samp);
    else
        orientFromKRP(sKRPName, &samp);

    const std::string sPlots = poolCmd->getArgAsString("/PLOTS", false);
    const bool bMakePlots =
        !sPlots.empty() && std::toupper(static_cast<unsigned char>(sPlots[0])) == 'Y';
    statReq(poolCmd->getArgAsString("/TITLE", false), sReflName, "*.raw", "*.raw", bMakePlots,
            &samp);
    return 0;
}
