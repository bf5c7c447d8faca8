#include "commands/int_req.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

#include "commands/sha_req.h"
#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "framebg/into_lib.h"
#include "geometry/physchar.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "INTREQ";
const int FacilityNumber = 2029;
const int DbgLevel = 10;

class IntreqErr : public xrayc::XCErr {
  public:
    IntreqErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class IntreqErrLattVec : public IntreqErr {
  public:
    explicit IntreqErrLattVec(int line)
        : IntreqErr(4, line, "Lattice type \"X\", but no LATVEC's found in .krp / .spin file") {}
};

// ---- output extension

const int MaxOutputComponents = 8;

std::string extensionOf(const std::string& name) {
    std::string ext;
    xrayc::fnmMask(name, ".A", &ext);
    return ext;
}

// The first four characters decide, case ignored; a shorter extension never matches.
bool extIs(const std::string& ext, const char* lit) {
    return ext.size() >= 4 && xrayc::strCompare(ext, lit, true, 4) == 0;
}

bool envFlagSet(const char* name) {
    int v = 0;
    return xrayc::envGetAsInt(name, &v) == 0 && v != 0;
}

// ---- wavelength memory, kept for the process

std::map<int, size_t>& waveIndex() {
    static std::map<int, size_t> m;
    return m;
}
std::vector<double>& waveValues() {
    static std::vector<double> v;
    return v;
}

const double WaveTolerance = 1e-5;

std::string threeWaves(const double* w) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    for (int i = 0; i < 3; ++i) s << std::setw(8) << w[i];
    return s.str();
}

// ---- topped peaks

const int TprDefaultTop = 60000;
const int TprMinForcedTop = 1000;
const double TprShutterlessFullScale = 60000.05;

// ---- weak profiles

const int ProfileRegions = 9;
const float WeakProfileIOvSig = 3.0f;

// The model and working profiles' per-region I/sigma, zeros without models.
void profileStats(xrayc::FVector* pstats, xrayc::FVector* wstats) {
    *pstats = 0.0f;
    *wstats = 0.0f;
    const Models* m = intModels();
    if (m == nullptr || pstats->size() < m->nprofiles() || wstats->size() < m->nprofiles()) return;
    for (int i = 0; i < m->nprofiles(); ++i) {
        pstats->az(i) = m->m_prof_nsigma.az(i);
        wstats->az(i) = m->m_work_nsigma.az(i);
    }
}

// ---- listings

// A frame override counts as given from -9990 on; -9999 marks one that is not.
bool overrideSet(double v) {
    return v >= -9990.0;
}

std::string namePart(const std::string& name) {
    std::string nm;
    xrayc::fnmMask(name, "A", &nm);
    return nm;
}

}  // namespace

// ---- run checks --------------------------------------------------------------------------

void intreqValidateOutputExtension(std::string* sOutName, const SampCompound& samp,
                                   PINT_PUTWARNFUNC PUTWARN) {
    const bool bHKLF5 = envFlagSet("ZENT$HKLF5");
    int nOut = 0;
    const int n = std::min(samp.nTotalComponents(), MaxOutputComponents);
    for (int i = 0; i < n; ++i)
        if (samp.iMap(i) >= 0) ++nOut;
    const bool bModulated = samp.bIsWantedModulated();

    const std::string ext = extensionOf(*sOutName);
    const char* to = nullptr;
    const char* msg = nullptr;
    if (bModulated) {
        if (!extIs(ext, ".ram")) {
            to = ".ram";
            msg = "Modulated structure. Output extension changed to .ram";
        }
    } else if (nOut <= 1) {
        if (extIs(ext, ".mul")) {
            to = ".raw";
            msg = "Single output sample component. Output extension changed from .mul to .raw";
        } else if (extIs(ext, ".mub")) {
            to = "._rb";
            msg = "Single output sample component. Output extension changed from .mub to ._rb";
        }
    } else if (bHKLF5) {
        if (extIs(ext, ".mul")) {
            to = ".hkl";
            msg = "ZENT$HKLF5 set. Output extension changed from .mul to .hkl";
        } else if (extIs(ext, ".mub")) {
            to = "._rb";
            msg = "ZENT$HKLF5 set. Output extension changed from .mub to ._rb";
        }
    } else if (extIs(ext, "._rb")) {
        to = ".mub";
        msg = "Multiple sample components. Output extension changed from ._rb to .mub";
    } else if (!extIs(ext, ".mul") && !extIs(ext, ".mub")) {
        to = ".mul";
        msg = "Multiple sample components. Output extension changed to .mul";
    }
    if (to == nullptr) return;
    std::string changed;
    xrayc::fnmMerge(to, *sOutName, &changed);
    *sOutName = changed;
    PUTWARN(3, true, msg);
}

int intreqCheckWavelengthInconsistency(int id, bool bOverwrite, const double& w0, const double& w1,
                                       const double& w2, int iSeverity, PINT_PUTWARNFUNC PUTWARN) {
    std::map<int, size_t>& index = waveIndex();
    std::vector<double>& values = waveValues();
    const double now[3] = {w0, w1, w2};
    const auto it = index.find(id);
    if (it == index.end()) {
        index[id] = values.size();
        values.insert(values.end(), now, now + 3);
        return 0;
    }
    double* stored = values.data() + it->second;
    if (bOverwrite) {
        std::copy(now, now + 3, stored);
        return 0;
    }
    bool bDiffer = false;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(now[i] - stored[i]) > WaveTolerance) bDiffer = true;
    if (!bDiffer) return 0;
    PUTWARN(iSeverity, false, "");
    PUTWARN(iSeverity, false, "Wavelengths don't match those in first run");
    PUTWARN(2, false, "First run: " + threeWaves(stored));
    PUTWARN(2, false, "This run:  " + threeWaves(now));
    PUTWARN(iSeverity, true, "");
    return 1;
}

int intreqReconstructTopped(const double& fullScale) {
    int forced = 0;
    if (xrayc::envGetAsInt("ZENT$FORCE_TPR", &forced) == 0 && forced != 0)
        return forced >= TprMinForcedTop ? forced : TprDefaultTop;
    const PhysChar* det = physCurrentDetector();
    return det->m_bIsShutterless && fullScale < TprShutterlessFullScale ? TprDefaultTop : 0;
}

void intreqPrintMissingWarning(const double& trigger, const double& fracRejected,
                               const xrayc::XCVector<double>& hklOverlap, const double& maxMissing,
                               const double& distCm, PINT_PUTLINEFUNC PUTLINE,
                               PINT_PUTWARNFUNC PUTWARN) {
    if (!(fracRejected > trigger)) return;
    PUTLINE("");
    std::ostringstream s;
    s << "WARNING: Rejections due to spot overlap are projected to be ~" << std::setprecision(2)
      << fracRejected * 100.0 << "%.";
    PUTWARN(2, false, s.str());
    const double sum = maxMissing + fracRejected;
    if (maxMissing <= 0.7 && sum <= 0.8) {
        s.str("");
        s << "    You could try increasing the maximum allowed missing I to " << std::fixed
          << std::setprecision(2) << std::min(sum, 0.7) << ".";
        PUTWARN(2, false, s.str());
    }
    const double worst = std::max({hklOverlap.az(0), hklOverlap.az(1), hklOverlap.az(2)});
    s.str("");
    s << "    Increasing detector distance to " << std::fixed << std::setprecision(2)
      << (worst + 1.0) * distCm << " cm should substantially reduce overlap";
    PUTWARN(2, false, s.str());
    PUTWARN(2, true, "    (if beam divergence is not too large).");
}

void intreqCheckProfileStats(PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    (void)PUTLINE;  // the per-region line below is composed for the listing but not printed
    xrayc::FVector pstats(ProfileRegions, 0);
    xrayc::FVector wstats(ProfileRegions, 0);
    profileStats(&pstats, &wstats);
    std::ostringstream line;
    line << "Model profile I/sigma per region: " << std::fixed << std::setprecision(1);
    bool bWeak = false;
    for (int i = 0; i < ProfileRegions; ++i) {
        const float v = pstats.az(i);
        line << std::setw(7) << v;
        // a region without a model (0) is not weak, only unknown
        if (v > 0.0f && v <= WeakProfileIOvSig) bWeak = true;
    }
    if (!bWeak) return;
    PUTWARN(2, false, "WARNING: at least one model profile is weak.");
    PUTWARN(2, true, "    Smaller strong spot threshold might help.");
}

void intreqPerFrameExtension(const std::string& sName, std::string* sLabel) {
    *sLabel = extensionOf(sName);
    if (!xrayc::frnHasQFRMExtension(sName)) return;
    const std::string nm = namePart(sName);
    const size_t u = nm.rfind('_');
    if (u != std::string::npos && u != 0) *sLabel = nm.substr(u);
}

// ---- run listings ------------------------------------------------------------------------

void intreqWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                       PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    shaWriteHeader(sIn, fracbgupd, bUseDynamic, PUTLINE, PUTWARN);
}

void intreqPrintOverrides(PINT_PUTLINEFUNC PUTLINE) {
    IntAxis axis = UNDEFINED;
    float angles[4] = {-9999.f, -9999.f, -9999.f, -9999.f};
    float width = -9999.f, time = -9999.f;
    int nexp = -9999;
    intoGetFrameOverrides(&axis, angles, &width, &time, &nexp);

    struct AngleLine {
        const char* set;
        const char* header;
    };
    const AngleLine angleLines[4] = {
        {"Starting swing angle has been set to:",
         "Starting swing angle will be obtained from frame header"},
        {"Starting omega has been set to:      ",
         "Starting omega will be obtained from frame header"},
        {"Starting phi has been set to:        ",
         "Starting phi will be obtained from frame header"},
        {"Starting chi has been set to:        ",
         "Starting chi will be obtained from frame header"},
    };
    // One stream for all lines: an angle line leaves it fixed with 3 decimals, which the
    // width and time lines then inherit.
    std::ostringstream s;
    auto put = [&]() {
        PUTLINE(s.str());
        s.str("");
    };
    for (int i = 0; i < 4; ++i) {
        if (overrideSet(angles[i]))
            s << angleLines[i].set << std::fixed << std::setprecision(3) << std::setw(8)
              << angles[i];
        else
            s << angleLines[i].header;
        put();
    }
    if (overrideSet(nexp))
        s << "Number of exposures has been set to: " << std::setw(8) << nexp;
    else
        s << "Number of exposures summed will be obtained from frame header";
    put();
    if (overrideSet(axis))
        s << "Scan axis has been set to:           " << std::setw(8) << static_cast<int>(axis);
    else
        s << "Scan axis will be obtained from frame header";
    put();
    if (overrideSet(width))
        s << "Scan width has been set to:          " << std::setw(8) << width;
    else
        s << "Scan width will be obtained from frame header";
    put();
    if (overrideSet(time))
        s << "Exposure time has been set to:       " << std::setw(8) << time;
    else
        s << "Exposure time will be obtained from frame header";
    put();
}

void intreqPrintTimingStats(const double& tStart, const double& tLS, int nFrames,
                            PINT_PUTLINEFUNC PUTLINE) {
    const double tRun = xrayc::timSecnds(tStart);
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    auto put = [&](const char* label, double v) {
        s.str("");
        s << label << std::setw(10) << v;
        PUTLINE(s.str());
    };
    put("Elapsed since program start (sec):     ", xrayc::timSince(0, false));
    put("Elapsed since INTEGRATE command (sec): ", xrayc::timSince(1, false));
    put("Integration time, this run (sec):      ", tRun);
    put("Time in unit-cell LS (sec):            ", tLS);
    if (nFrames > 0)
        put("Per-frame integration time (sec):      ", std::max(tRun - tLS, 0.0) / nFrames);
    PUTLINE("");
}

void intreqPrintSampleComponents(const SampCompound& samp, PINT_PUTLINEFUNC PUTLINE) {
    const int n = samp.nTotalComponents();
    std::ostringstream s;
    PUTLINE("");
    s << "Input sample map: ";
    for (int i = 0; i < n; ++i) s << std::setw(4) << samp.iMap(i);
    PUTLINE(s.str());
    PUTLINE("");
    PUTLINE("Input components will be treated as follows:");
    PUTLINE("");
    PUTLINE(" Component   Lattice      PointGroup    Wanted    Indices  Subsystems");
    for (int i = 0; i < n; ++i) {
        // a map entry of 0 stands for sample 1, as everywhere in the sample model
        const int is = samp.f_iSample(i);
        const int ic = samp.f_iComp(i);
        const int latt = samp.s_iLattice(is);
        const SymmPointGroup& pg = symmGetByNumber(samp.s_iPointgp(is), true);
        const int nIdx = samp.s_nSatIndices(is) + 3;
        s.str("");
        s << "    " << is + 1 << "." << ic + 1 << "(" << i + 1 << ")" << std::setw(10)
          << (std::to_string(latt) + "=" + hklGetLatticeText(latt)) << std::setw(16) << pg.m_sOp
          << std::setw(10) << (samp.sc_bIsWanted(is, ic) ? "Y" : "N") << std::setw(11)
          << (std::to_string(nIdx) + "=HKLMNP").substr(0, static_cast<size_t>(nIdx) + 2)
          << std::setw(12) << std::max(samp.s_nSubsystems(is), 1);
        PUTLINE(s.str());
        if (latt == hklLatticeGeneral && samp.s_nGenCen(is) < 1) throw IntreqErrLattVec(__LINE__);
    }
}

void intreqGenerateSnapName(const std::string& sFirst, const std::string& sOutName, int iFormat,
                            int iRun, std::string* sSnap) {
    std::string snap;
    // the snapshots of a native run are written in the native format: name them so
    const bool bNative = iFormat == xrayc::VALLOR || iFormat == xrayc::frmVALLOR_FORMAT ||
                         xrayc::frnHasQFRMExtension(sFirst);
    if (bNative) {
        const std::string nm = namePart(sFirst);
        if (xrayc::frnIsQFRM(sFirst))
            snap = "bg_snap" + (nm.size() > 8 ? nm.substr(nm.size() - 8) : "_00_0000") + ".qfrm";
        else
            snap = "bg_snap_" + nm + ".qfrm";
    } else {
        std::ostringstream s;
        s << "bgsnap" << std::setw(2) << std::setfill('0') << iRun << ".000";
        snap = s.str();
    }
    xrayc::fnmMerge(snap, sOutName, sSnap);
}
