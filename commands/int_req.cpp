#include "commands/int_req.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "commands/globcmd.h"
#include "commands/sha_req.h"
#include "console/list_lib.h"
#include "crystal/hkl_lib.h"
#include "crystal/krpreq.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "engine/mark_lib.h"
#include "engine/ovr_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "framebg/into_lib.h"
#include "geometry/physchar.h"
#include "geometry/reg_lib.h"
#include "geometry/sang_lib.h"
#include "geometry/spa_lib.h"
#include "link/inti_data.h"
#include "link/inti_lib.h"
#include "refine/glob_ls.h"
#include "refine/zentals.h"
#include "shell/pgm_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"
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

class IntreqErrFirstFrame : public IntreqErr {
  public:
    IntreqErrFirstFrame(int line, const std::string& s)
        : IntreqErr(1, line, "Can't open first frame: " + s) {}
};

class IntreqErrBG : public IntreqErr {
  public:
    IntreqErrBG(int line, const std::string& s)
        : IntreqErr(2, line, "Error making initial BG: " + s) {}
};

class IntreqErrKrp : public IntreqErr {
  public:
    IntreqErrKrp(int line, const std::string& s)
        : IntreqErr(3, line, "Error reading .krp / .spin file: " + s) {}
};

class IntreqErrLattVec : public IntreqErr {
  public:
    explicit IntreqErrLattVec(int line)
        : IntreqErr(4, line, "Lattice type \"X\", but no LATVEC's found in .krp / .spin file") {}
};

class IntreqErrSpaSize : public IntreqErr {
  public:
    explicit IntreqErrSpaSize(int line)
        : IntreqErr(5, line, "Spatial-calibration frame size doesn't match data frame size") {}
};

class IntreqErrWave : public IntreqErr {
  public:
    IntreqErrWave(int line, const std::string& s)
        : IntreqErr(6, line,
                    "Wavelengths in .krp /.spin file don't match those from first run: " + s) {}
};

class IntreqErrMask : public IntreqErr {
  public:
    IntreqErrMask(int line, const std::string& s)
        : IntreqErr(7, line, "Error making active pixel mask: " + s) {}
};

class IntreqErrBadTempOpen : public IntreqErr {
  public:
    IntreqErrBadTempOpen(int line, const std::string& s)
        : IntreqErr(8, line, "Can't open temporary unsorted reflection file: " + s) {}
};

class IntreqErrSha : public IntreqErr {
  public:
    IntreqErrSha(int line, const std::string& s)
        : IntreqErr(9, line, "Error in initial spot / orientation refinement: " + s) {}
};

class IntreqErrWidth : public IntreqErr {
  public:
    IntreqErrWidth(int line, const std::string& s)
        : IntreqErr(10, line, "Frame width must lie within 0.0005 to 360 degrees: " + s) {}
};

// The reflection file's columns cannot hold the angles of the run's reflections.
class IntreqErrUnwritableAngles : public IntreqErr {
  public:
    IntreqErrUnwritableAngles(int line, const std::string& s)
        : IntreqErr(13, line, "The run's angles exceed the reflection file's columns: " + s) {}
};

class IntreqErrFrameSize : public IntreqErr {
  public:
    IntreqErrFrameSize(int line, const std::string& s)
        : IntreqErr(11, line, "Frame rows and columns must lie within 512 to 8192: " + s) {}
};

class IntreqErrStopped : public IntreqErr {
  public:
    IntreqErrStopped(int line, const std::string& s)
        : IntreqErr(12, line, "Integration stopped at frame " + s) {}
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
        wstats->az(i) = m->workSigma(i);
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

// ---- the run ------------------------------------------------------------------------------

namespace {

const int DetectorRegions = 9;
const float RegionRadius = 280.0f;  // 512-scale
const float RegionCentre = 256.0f;
const float BgRange = 10.0f;
const int TrimLength = 60;
const double MinWidth = 0.0005;  // degrees
const double MaxWidth = 360.0;
const int MinFrameSide = 512;
const int MaxFrameSide = 8192;
const float SkewnessThreshold = 1.0f / 8388608.0f;  // 2^-23
const double FaceRadiusMultiwire = 22.68;
const double FaceRadiusOther = 1000000.0;
const int PerFrameRows = 18;
const int PerFrameCols = 9;
const int HoldRecords = 12;

// Process-wide tables the frame steps fill, kept across runs.
xrayc::XCMatrix<float>& runPerFrame() {
    static xrayc::XCMatrix<float> m(PerFrameRows, PerFrameCols, 0, 0);
    return m;
}
xrayc::DVector& runOverlap() {
    static xrayc::DVector v(3, 0);
    return v;
}

// The parameter-file reader wants a console writer with a result.
PINT_PUTSTRFUNC gPutStr = nullptr;
int putStrForKrp(const std::string& s) {
    if (gPutStr != nullptr) gPutStr(s);
    return 0;
}
void listPutConsVoid(const std::string& s) {
    listPutCons(s);
}

std::string trimmed(const std::string& name) {
    std::string t;
    xrayc::fnmTrim(name, &t, TrimLength);
    return t;
}

bool fileExists(const std::string& name) {
    return ::access(name.c_str(), F_OK) == 0;
}

// Header values that may be missing: the default stays.
template <class T>
bool headerValues(const xrayc::XCHdr& h, xrayc::hdrItemNum item, T* v, int n) {
    try {
        return h.get(item, v, n) > 0;  // the count of values read; an item without one throws
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

// ---- scope guards: released in reverse order on every exit

class BORScope {
  public:
    BORScope(int irun, const std::string& file) : m_irun(irun) { intiSendBegOfRun(irun, file); }
    ~BORScope() { intiSendEndOfRun(m_irun, m_iframe); }
    BORScope(const BORScope&) = delete;
    BORScope& operator=(const BORScope&) = delete;
    int m_irun;
    int m_iframe = 0;
};

class QueueScope {
  public:
    QueueScope(int nrows, int ncols, int ihalf, int nframes, int nx, int ny, int nz, float thresh,
               bool blend) {
        intConstruct(nrows, ncols, ihalf, nframes, nx, ny, nz, DetectorRegions, thresh, blend);
    }
    ~QueueScope() {
        try {
            // plots a run did not finish are dropped: a failed run keeps those of the one before
            intTerm();
        } catch (...) {  // a release never raises over the error that brought it here
        }
    }
    QueueScope(const QueueScope&) = delete;
    QueueScope& operator=(const QueueScope&) = delete;
};

class BgScope {
  public:
    BgScope() = default;
    ~BgScope() {
        try {
            bgfTerm();
        } catch (...) {
        }
    }
    BgScope(const BgScope&) = delete;
    BgScope& operator=(const BgScope&) = delete;
};

// The unsorted file: a run that ends by an error leaves no working file behind, so on that way
// out the file is dropped unclosed (its temporary goes); a failed run that keeps its
// reflections closes it first itself.
class RfScope {
  public:
    explicit RfScope(RfFile* rf) : m_rf(rf) {}
    ~RfScope() {
        if (std::uncaught_exceptions() > m_uncaught) {
            delete m_rf;
            m_rf = nullptr;
        }
        close();
    }
    RfScope(const RfScope&) = delete;
    RfScope& operator=(const RfScope&) = delete;
    // 0, or the system error number of the close.
    int close() {
        if (m_rf == nullptr) return 0;
        RfFile* rf = m_rf;
        m_rf = nullptr;
        try {
            return rfClose(rf);
        } catch (...) {
            return -1;
        }
    }
    RfFile* m_rf;

  private:
    const int m_uncaught = std::uncaught_exceptions();
};

// The first name beside the output, with the output's extension, that no file holds.
std::string uniqueBeside(const std::string& outname, const std::string& part) {
    std::string base, name;
    xrayc::fnmMerge(part, outname, &base);
    for (;;) {
        xrayc::fnmUniq(base, &name);
        if (!fileExists(name)) return name;
    }
}

// The output name with "_partial" added to its name part; never a file that exists.
std::string partialName(const std::string& outname) {
    std::string name;
    xrayc::fnmMerge(namePart(outname) + "_partial", outname, &name);
    if (!fileExists(name)) return name;
    return uniqueBeside(outname, namePart(outname) + "_partial");
}

// Moves from to to without replacing a file at to; false when it did not move.
bool moveNoReplace(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

int roundHalfUp(double v) {
    return static_cast<int>(v + 0.5);
}

}  // namespace

std::string intreqKeepPartial(const std::string& from, const std::string& outname) {
    // moved by the names the file system knows: a logical name is not one
    std::string src, out;
    xrayc::fnmTranslate(from, "", &src);
    xrayc::fnmTranslate(outname, "", &out);
    const std::string partial = partialName(out);
    return moveNoReplace(src, partial) ? partial : std::string();
}

int intreqFramesBetweenHeaders(int nComponents) {
    return nComponents > 1 ? 24 / (nComponents + 2) : 20;
}

int intreqAutoMedianSize(int nMosaic) {
    const int n = std::max(nMosaic, 1);
    return std::clamp(roundHalfUp(xrayc::frmReducedToPix(2.0 / n)), 2, 5);
}

int intreqAutoShrinkSize(int nMosaic) {
    const int n = std::max(nMosaic, 1);
    return std::clamp(roundHalfUp(xrayc::frmReducedToPix(3.0 / n)), 3, 12);
}

int intreqOrientationUpdateLength(double zSize, double widnom, double scale) {
    const double t = std::fabs(zSize / widnom);  // frames a spot spans
    // the ceiling of 6t, as the nearest integer to 6t + 0.499999985
    const int n = std::max(static_cast<int>(std::floor(6.0 * t + 0.499999985 + 0.5)), 6);
    return static_cast<int>(scale * n + 0.5);
}

namespace {

// The state one run's steps share. The guards are taken in the order they are declared, so
// they release in reverse; they live here, in runBody's frame, so that they are released
// before the caller prints the error line.
struct RunState {
    RunState(const IntReqInput& in, SampCompound* sp, PINT_PUTSTRFUNC putStr,
             PINT_PUTLINEFUNC putLine, PINT_PUTWARNFUNC putWarn)
        : a(in), samp(sp), PUTSTR(putStr), PUTLINE(putLine), PUTWARN(putWarn) {}

    void put() {
        PUTLINE(s.str());
        s.str("");
    }
    void stamped(const std::string& text) { pgmPutLineStamped(text, PUTLINE, true); }

    const IntReqInput& a;
    SampCompound* samp;
    PINT_PUTSTRFUNC PUTSTR;
    PINT_PUTLINEFUNC PUTLINE;
    PINT_PUTWARNFUNC PUTWARN;

    // the caller's out-parameters
    double* dEndingExp = nullptr;
    double* dFitScale = nullptr;
    int* nComponents = nullptr;
    bool* bTPR = nullptr;
    std::string* sOutNameUsed = nullptr;
    std::string* sErrInt = nullptr;
    std::string* sUnsortedName = nullptr;
    double* ptStart = nullptr;
    double* ptLS = nullptr;

    // one stream for every listing line: its fixed-point flag and precision carry over
    std::ostringstream s;

    std::optional<BORScope> bor;
    std::string sMerged, sTrimmed;
    std::optional<xrayc::XCFrame<unsigned char>> firstHeader;
    xrayc::XCHdr* hdr = nullptr;
    int iFormat = 0, nrows = 0, ncols = 0;
    double distance = 0.0;
    double dWidNom = 0.0, absWidth = 0.0;
    double linear[2] = {1.0, 0.0};
    int nexp = 1;
    bool bBeamMonFlag = false;
    std::string sSnap;

    std::optional<QueueScope> queue;
    bool bSkewness = false;
    PhysChar* det = nullptr;
    int iTPR = 0;
    bool bIsVintrel = false, bIsServer = false;

    std::optional<BgScope> bg;
    std::optional<BgfLateWrites> lateWrites;  // the initial background's and the mask's files
    int nShort = 0;
    float time1 = 0.0f, fVNorm = 0.0f;
    SangAngles startAngles{}, avAngles{};
    int iEffectiveQueue = 0;
    double dist = -9999.0;
    const Orientation* ref = nullptr;
    bool bUseDynamic = false;
    SangAngles adj{};
    xrayc::DVector dRotAxis = xrayc::DVector(3, 0);
    xrayc::FVector fRotAxis = xrayc::FVector(3, 0);
    int ibeam = 0;

    IntInOpt sIn;
    IntLsOpt sLS;
    IntRfOpt sRef;
    xrayc::FVector vspotsize = xrayc::FVector(3, 0);
    int ls_mod = 1;
    double avMissingV = 0.0, excessiveMissingI = 0.0;
    xrayc::DVector* hklOverlap = nullptr;
    std::string outname, unsorted;
    std::optional<RfScope> rf;

    // the frame loop
    ShaSteps steps{};
    xrayc::XCMatrix<float>* perFrame = nullptr;
    float fWidNom = 0.0f;
    std::string curfrm;
    int nBetweenHeaders = 0;
    int iframe = 0;
    int ier_loop = 0;
    int ishmod = -1;
    bool bSnapshots = false;
    bool bAveraged = false;
    float fracbgupd = 0.0f;
};

// box volumes reach the factor m_voltarget at d = m_volangstroms
double volumeGrowth(const IntReqInput& a) {
    return a.m_volangstroms > 0.0 && a.m_voltarget > 0.0 && a.m_voltarget != 1.0
               ? 4.0 * std::log(a.m_voltarget) * a.m_volangstroms * a.m_volangstroms
               : 0.0;
}

// The begin-of-run message, the first frame's header and what is taken from it; checks the
// frame width and size, resets the frame normalisation unless it carries over, and names the
// first background snapshot.
void readFirstHeader(RunState& st) {
    const IntReqInput& a = st.a;
    st.bor.emplace(a.m_irun, a.m_file);
    xrayc::fnmTranslate(a.m_file, a.m_dflt, &st.sMerged);
    st.sTrimmed = trimmed(st.sMerged);

    st.firstHeader.emplace("First Frame", 16, 16);
    st.firstHeader->header().put(xrayc::hdrNPIXELBYTES, 1);
    frqEOF().m_bEnableTesting = false;
    frqEOF().m_first_nonexistent.clear();
    if (frqReadHeader(a.m_file, a.m_dflt, a.m_timeout, &*st.firstHeader, true, false) != 0)
        throw IntreqErrFirstFrame(__LINE__, st.sTrimmed);
    st.hdr = &st.firstHeader->header();
    xrayc::XCHdr& hdr = *st.hdr;

    intoApplyAdvancedMenuOverrides(&hdr);
    hdr.get(xrayc::hdrFORMAT, &st.iFormat, 1);
    hdr.get(xrayc::hdrNROWS, &st.nrows, 1);
    hdr.get(xrayc::hdrNCOLUMNS, &st.ncols, 1);
    double increment = 0.0, range = 0.0;
    hdr.get(xrayc::hdrDISTANCE, &st.distance, 1);
    hdr.get(xrayc::hdrINCREMENT, &increment, 1);
    hdr.get(xrayc::hdrRANGE, &range, 1);
    st.dWidNom = a.m_angrange > -9990.0 ? a.m_angrange
                                        : (increment < 0.0 ? -std::fabs(range) : std::fabs(range));
    // a scale at or below 0 the frame reader has refused already
    if (!headerValues(hdr, xrayc::hdrLINEAR, st.linear, 2)) {
        st.linear[0] = 1.0;
        st.linear[1] = 0.0;
    }
    if (!headerValues(hdr, xrayc::hdrNEXP, &st.nexp, 1)) st.nexp = 1;
    int counts2[2] = {0, 0};
    st.bBeamMonFlag = headerValues(hdr, xrayc::hdrNCOUNTS2, counts2, 2) && counts2[1] != 0;

    // what GLOBAL must accept at the end, and what every division below needs
    st.absWidth = std::fabs(st.dWidNom);
    if (!(st.absWidth >= MinWidth && st.absWidth <= MaxWidth)) {
        st.s << st.dWidNom;
        throw IntreqErrWidth(__LINE__, st.s.str());
    }
    if (st.nrows < MinFrameSide || st.nrows > MaxFrameSide || st.ncols < MinFrameSide ||
        st.ncols > MaxFrameSide)
        throw IntreqErrFrameSize(__LINE__,
                                 std::to_string(st.nrows) + ", " + std::to_string(st.ncols));

    // only the normalisation of all runs to the first carries over
    if (!(a.m_irun != 1 && a.m_ibeam == 2 && st.bBeamMonFlag)) intResetFrameNorm();

    double waves[3] = {0.0, 0.0, 0.0};
    if (headerValues(hdr, xrayc::hdrWAVELENGTHS, waves, 3))
        intreqCheckWavelengthInconsistency(ID_HDR, a.m_irun == 1, waves[0], waves[1], waves[2], 2,
                                           st.PUTWARN);

    xrayc::frmSetFrameSize(st.nrows, st.ncols);
    intreqGenerateSnapName(st.sMerged, a.m_outname, st.iFormat, a.m_irun, &st.sSnap);
}

bool nextSeriesName(const std::string& name, std::string* next);

// The frames the run can be seen to reach: those asked for, as far as the series holds them on
// disk now (a frame written later that the columns cannot hold is refused by the writer then).
int framesReached(const RunState& st) {
    const int asked = std::max(st.a.m_nframes, 1);
    std::string name = st.sMerged, next;
    int n = 1;
    while (n < asked && nextSeriesName(name, &next) && fileExists(next)) {
        name = next;
        ++n;
    }
    return n;
}

// Every reflection carries the scan angle ("%7.2f"), its rotation from the first frame (the
// frame width times the frame number, "%7.2f"), 2-theta ("%7.2f"), chi and the other angle
// ("%8.3f"); a run whose values cannot fit is refused before any output is touched, as the
// writer would refuse it part way through.
// The angles come from the first frame's header (2-theta, omega, phi, chi; the scan axis phi
// when its AXIS is 3 or the request says so), as the initial background takes them.
void checkWritableAngles(const RunState& st) {
    constexpr double kLo72 = -999.99, kHi72 = 9999.99, kLo83 = -999.999, kHi83 = 9999.999;
    double g[4] = {0.0, 0.0, 0.0, 0.0};
    int axis = 0;
    try {
        st.hdr->get(xrayc::hdrANGLES, g, 4);
    } catch (const xrayc::XCErr&) {
        std::fill(g, g + 4, 0.0);  // no angles: the background reads them as zeros too
    }
    try {
        st.hdr->get(xrayc::hdrAXIS, &axis, 1);
    } catch (const xrayc::XCErr&) {
        axis = 0;
    }
    // the axis as the engine takes it: anything above phi is phi, below omega omega
    const bool phiScan = st.a.m_iaxis > -9999 ? st.a.m_iaxis == 3 : std::clamp(axis, 2, 3) == 3;
    const int n = framesReached(st);
    const double scan0 = phiScan ? g[2] : g[1];
    const double scan1 = scan0 + st.dWidNom * n;
    const double other = phiScan ? g[1] : g[2];
    // a spot's centroid may lie beyond the scan by as much as the queue and the profile box reach
    const int margin = st.a.m_iqueuehalf + st.a.m_iprofzhalf + 1;
    const double reach = margin * st.absWidth;
    std::ostringstream s;
    s << std::setprecision(10);
    auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    if (!within(std::min(scan0, scan1) - reach, kLo72, kHi72) ||
        !within(std::max(scan0, scan1) + reach, kLo72, kHi72))
        s << "scan from " << scan0 << " to " << scan1 << " degrees over " << n
          << " frames, and spots up to " << margin << " frames beyond it";
    else if (st.absWidth * (n + margin) > kHi72)
        s << "frame width " << st.absWidth << " times " << n << " frames and " << margin
          << " beyond";
    else if (!within(g[0], kLo72, kHi72))
        s << "2-theta " << g[0];
    else if (!within(g[3], kLo83, kHi83))
        s << "chi " << g[3];
    else if (!within(other, kLo83, kHi83))
        s << (phiScan ? "omega " : "phi ") << other;
    else
        return;
    throw IntreqErrUnwritableAngles(__LINE__, s.str() + ": " + st.sTrimmed);
}

// The engine and the detector regions, then listing block A.
void buildEngine(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    st.queue.emplace(st.nrows, st.ncols, a.m_iqueuehalf, a.m_nframes, a.m_iprofxhalf,
                     a.m_iprofyhalf, a.m_iprofzhalf, static_cast<float>(a.m_profthresh),
                     a.m_bPrfBlend);
    regInit(RegionRadius, RegionCentre, RegionCentre);
    markSetOutputDir(a.m_outdir);
    rfwbInit();

    st.bSkewness = std::fabs(a.m_profthresh) <= SkewnessThreshold;
    PUTLINE("");
    PUTLINE(a.m_title);
    PUTLINE("");
    s << "Logical CPUs detected:         " << std::setw(5) << xrayc::thrGetNumLogicalProcessors();
    st.put();
    s << "Number of threads to be used:  " << std::setw(5) << pgmGetNThreads();
    st.put();
    s << "Additional read-ahead threads: " << std::setw(5) << pgmGetIOThreads();
    st.put();
    PUTLINE("");
    s << "Input linear pixel scale:      " << std::fixed << std::setprecision(5) << std::setw(10)
      << st.linear[0];
    st.put();
    s << "Input frame rows, columns:     " << std::setw(5) << st.nrows << std::setw(5) << st.ncols;
    st.put();
    s << "Frame queue half-size:         " << std::setw(5) << a.m_iqueuehalf;
    st.put();
    s << "Number of frames in queue:     " << std::setw(5) << 2 * a.m_iqueuehalf + 1;
    st.put();
    s << "Profile X,Y,Z half-widths:       " << std::setw(3) << a.m_iprofxhalf << std::setw(3)
      << a.m_iprofyhalf << std::setw(3) << a.m_iprofzhalf;
    st.put();
    s << "Number of X,Y,Z profile points:  " << std::setw(3) << 2 * a.m_iprofxhalf + 1
      << std::setw(3) << 2 * a.m_iprofyhalf + 1 << std::setw(3) << 2 * a.m_iprofzhalf + 1;
    st.put();
    PUTLINE(st.bSkewness ? "Seed skewness will be used to determine summation volume"
                         : "Fraction-of-maximum method will be used to determine summation volume");
    if (a.m_bPrfBlend)
        PUTLINE("Blending of detector regions will be increased when computing model profiles");
    PUTLINE("");
}

// The detector parameters the configuration leaves open, then listing blocks B and C; decides
// the topped-peak level and whether the frames come from an instrument server.
void setUpDetector(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    xrayc::XCHdr& hdr = *st.hdr;
    st.det = physCurrentDetector();
    PhysChar* det = st.det;
    intoApplyCFGCOMOverridesFromHeader(hdr, PUTLINE);
    globlsPutDetpar(xrayc::frmGetPixelsPerCm(), det->m_fCmToGrid, *st.samp);

    s << "Faceplate transmittance:  " << std::setprecision(4) << std::setw(10) << a.m_facetrn
      << " (from CONFIGURE menu)";
    st.put();
    if (!det->isCounter()) {
        s << "Phosphor absorption:      " << std::setw(10) << a.m_phosphor_efficiency
          << " (from CONFIGURE menu)";
        st.put();
    }
    s << "Air absorption (per CM):  " << std::setw(10) << a.m_fmu << " (from CONFIGURE menu)";
    st.put();
    s << "Active pixel threshold:   " << std::setprecision(3) << std::setw(10) << a.m_actthresh
      << " (from Advanced menu)";
    st.put();
    PUTLINE("");
    std::string program;
    try {
        hdr.get(xrayc::hdrPROGRAM, &program);
    } catch (const xrayc::XCErr&) {
        program.clear();
    }
    xrayc::strLJust(&program);
    while (!program.empty() && program.back() == ' ') program.pop_back();
    PUTLINE(program.empty() ? "Unknown program (PROGRAM missing from frame header)"
                            : "Frames were acquired with " + program);
    float fscale = 1.0f;
    const int fullScale = intoGetFullScaleFromHeader(hdr, &fscale);
    st.iTPR = intreqReconstructTopped(static_cast<double>(fullScale) * st.linear[0]);
    st.bIsVintrel = hdr.isVintrel();
    st.bIsServer = hdr.isVKT() || hdr.isZUQ() || st.bIsVintrel;
    if (st.iTPR != 0)
        s << "   Topped-peak reconstruction will be performed assuming an A/D conversion top of "
          << st.iTPR << " ADU";
    else if (det->isCounter())
        s << "   Detector is a photon counter; rescan processing is disabled";
    else if (st.bIsVintrel)
        s << "   Vintrel system: rescan threshold is 60,000 ADU";
    else if (st.bIsServer)
        s << "   Rescan threshold is 95% of A/D conversion range";
    else
        s << "   Rescan threshold is top of A/D conversion range";
    st.put();
    PUTLINE("");
    if (hdr.isCircular()) PUTLINE("Detector has an inscribed-circular active area");
}

// The overrides' listing, then the initial background; the error text takes its remark.
void makeInitialBackground(RunState& st) {
    const IntReqInput& a = st.a;
    intreqPrintOverrides(st.PUTLINE);
    st.stamped("Initial background ==================");
    st.bg.emplace();
    st.lateWrites.emplace();
    std::string bgname = a.m_bgname;
    int nsummed = 0;
    float timesum = 0.0f, rangesum = 0.0f;
    std::string err;
    if (bgfInit(a.m_file, a.m_dflt, st.nrows, st.ncols, st.nexp, st.iFormat,
                static_cast<float>(a.m_ttm), static_cast<float>(a.m_monroll), a.m_timeout,
                st.bIsServer, a.m_nframes, BgRange, a.m_outdir, &bgname, &nsummed, &st.nShort,
                &st.time1, &st.startAngles, &st.avAngles, &timesum, &rangesum, &st.fVNorm, &err,
                st.PUTLINE, st.PUTWARN) != 0)
        throw IntreqErrBG(__LINE__, err);
    *st.sErrInt = err;
}

// The effective queue length and the distance handed on, the sample model from the parameter
// file, and the checks of the spatial tables and of the reference component's wavelengths.
void readParameterFile(RunState& st) {
    const IntReqInput& a = st.a;
    st.iEffectiveQueue = 2 * a.m_iqueuehalf + 1;
    if (st.nShort != 0 && st.nShort < st.iEffectiveQueue) st.iEffectiveQueue = st.nShort;
    st.dist = a.m_bDistFromFrames ? st.distance : -9999.0;
    double timeout = a.m_timeout;
    gPutStr = st.PUTSTR;
    if (krpreq(a.m_krpname, a.m_spaname, a.m_dflt, st.sTrimmed, st.nrows, st.ncols,
               st.det->m_nXMosaic, st.det->m_nYMosaic, timeout, &st.dist, st.samp, putStrForKrp,
               st.PUTLINE, st.PUTWARN) != 0)
        throw IntreqErrKrp(__LINE__, a.m_krpname);

    intreqPrintSampleComponents(*st.samp, st.PUTLINE);
    *st.nComponents = st.samp->nTotalComponents();
    const SpaTables* spa = spaTables();
    if (spa->isEnabled() && (spa->nSpaRows() != st.nrows || spa->nSpaCols() != st.ncols))
        throw IntreqErrSpaSize(__LINE__);
    st.ref = &st.samp->f_ori(0);
    const Orientation& ref = *st.ref;
    if (intreqCheckWavelengthInconsistency(ID_SAMP, a.m_irun == 1, ref.wave(), ref.alpha1(),
                                           ref.alpha2(), 3, st.PUTWARN) != 0)
        throw IntreqErrWave(__LINE__, a.m_krpname);
}

// Keeps the first run's model as the global refinement's guess and sends the sample map, then
// the active-pixel mask with its listing.
void makeActivePixelMask(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    const PhysChar* det = st.det;
    if (a.m_irun == 1) globlsSetGuesses(st.samp);
    intiSendSampleMap(*st.samp);
    st.stamped("Active pixel mask ==================");
    const int nMosaic = std::min(det->m_nXMosaic, det->m_nYMosaic);
    const int median = a.m_median < 0 ? intreqAutoMedianSize(nMosaic) : a.m_median;
    const int shrink = a.m_ishrink < 0 ? intreqAutoShrinkSize(nMosaic) : a.m_ishrink;
    if (det->m_nXMosaic > 1 || det->m_nYMosaic > 1) {
        s << "Detector is a " << det->m_nXMosaic << "x" << det->m_nYMosaic << " mosaic.";
        st.put();
        PUTLINE("Mosaic interfaces will be set inactive in the mask.");
    }
    s << "Median filter size:   input, used   " << std::setw(3) << a.m_median << "," << std::setw(3)
      << median;
    st.put();
    s << "Mask shrinkage (pix): input, used   " << std::setw(3) << a.m_ishrink << ","
      << std::setw(3) << shrink;
    st.put();
    if (a.m_diamond_aperture > 0.0) {
        s << "Diamond-anvil cell phi,aperture" << std::setprecision(3) << std::setw(8)
          << a.m_diamond_phi << "," << std::setprecision(2) << std::setw(6) << a.m_diamond_aperture;
        st.put();
        PUTLINE("Diamond-anvil cell occlusions will be computed");
    } else {
        PUTLINE("No diamond-anvil cell occlusions will be computed");
    }
    std::string amname = a.m_amaskname;
    std::string err;
    if (bgfActiveMask(a.m_file, a.m_dflt, a.m_outdir, &amname, *st.ref,
                      static_cast<float>(st.avAngles.m_2theta), static_cast<float>(a.m_actthresh),
                      median, shrink, &st.bUseDynamic, &err, PUTLINE, st.PUTWARN, a.m_timeout) != 0)
        throw IntreqErrMask(__LINE__, err + ": " + amname);
}

// The scan axis, the starting angles less the goniometer zeros (or as given), and the
// rotation axis they make.
void findRotationAxis(RunState& st) {
    const IntReqInput& a = st.a;
    const Orientation& ref = *st.ref;
    if (a.m_iaxis > -9999) st.startAngles.m_bphiscan = a.m_iaxis == 3;
    SangAngles& adj = st.adj;
    adj = st.startAngles;
    adj.m_2theta -= ref.tthzero();
    adj.m_omega -= ref.omgzero();
    adj.m_phi -= ref.phizero();
    adj.m_chi -= ref.chizero();
    double* angs[4] = {&adj.m_2theta, &adj.m_omega, &adj.m_phi, &adj.m_chi};
    for (size_t i = 0; i < 4 && i < a.m_startang.size(); ++i)
        if (a.m_startang[i] > -9990.0) *angs[i] = a.m_startang[i];
    for (int i = 0; i < 4; ++i) adj.m_angs[i] = static_cast<float>(*angs[i]);
    sangComputeRotationAxis(adj, &st.dRotAxis);
    for (int i = 0; i < 3; ++i) st.fRotAxis.az(i) = static_cast<float>(st.dRotAxis.az(i));
}

// Listing block E. The beam monitor is given up here when the first frame has no monitor
// counts.
void printRunSettings(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    const Orientation& ref = *st.ref;
    st.ibeam = a.m_ibeam;
    PUTLINE("");
    PUTLINE(std::string("Scan axis is ") + (st.adj.m_bphiscan ? "PHI" : "OMEGA"));
    s << "Spatially corrected beam center:     " << std::setprecision(2) << std::setw(8)
      << ref.beamxu() << std::setw(8) << (st.nrows - 1 - ref.beamyu());
    st.put();
    s << "Direction cosines of rotation axis:  " << std::setprecision(3);
    for (int i = 0; i < 3; ++i) s << std::setw(8) << st.dRotAxis.az(i);
    st.put();
    s << "Starting frame angles (degrees):     ";
    for (int i = 0; i < 4; ++i) s << std::setw(8) << st.adj.m_angs[i];
    st.put();
    s << "Vertical tilt of beam (degrees):     " << std::setprecision(4) << std::setw(8) << a.m_tau;
    st.put();
    s << "Exposures per frame:                 " << std::setw(8) << st.nexp;
    st.put();
    s << "Output sigma(I)'s will be scaled by:             " << std::setw(12) << a.m_esdscale;
    st.put();
    s << "Fraction of I to be combined with sigma(I)'s:    " << std::setw(12) << a.m_machine_error;
    st.put();
    s << "Maximum number of frames to be processed:        " << std::setw(12) << a.m_nframes;
    st.put();
    PUTLINE(std::string("Mark-up frames will ") + (a.m_bWriteMarkups ? "" : "not ") + "be written");
    const bool bDynName = xrayc::strCompare(a.m_amaskname, "$DYN", true, 4) == 0;
    if (a.m_bWide) {
        PUTLINE("Wide-frame algorithm will be used.");
        PUTLINE("Individual BG offsets will be used.");
    } else {
        PUTLINE("Narrow-frame algorithm will be used.");
        PUTLINE(!a.m_bForceBgOff && !bDynName ? "Per-frame BG offsets will be used."
                                              : "Individual BG offsets will be used.");
    }
    PUTLINE(std::string(a.m_bBgPlanar ? "Best-fit plane " : "Recurrence-method ") +
            "BG will be used.");
    if (st.ibeam == 2 && st.bBeamMonFlag) {
        PUTLINE("Direct beam monitor will be used (all runs will be normalized to first)");
    } else if (st.ibeam != 0 && st.bBeamMonFlag) {
        PUTLINE("Direct beam monitor will be used (runs will be individually normalized)");
    } else if (st.ibeam != 0) {
        PUTLINE(
            "First frame contains zero beam-monitor counts:  direct beam monitor will not be "
            "used.");
        st.ibeam = 0;
    } else {
        PUTLINE("Direct beam monitor will not be used.");
    }
    PUTLINE("Alpha1,2 splitting will be added to box sizes");
    if (a.m_bDeconvolveA12) {
        PUTLINE("Alpha1,2 doublets will be deconvolved when building profiles");
        PUTLINE("");
    }
    if (st.samp->nTotalComponents() > 1) {
        s << "Twin overlap range relative to integration box size (input, used):"
          << std::setprecision(3) << std::setw(8) << a.m_twinboxratio << ", " << std::setw(8)
          << std::fabs(a.m_twinboxratio);
        st.put();
        if (a.m_twinboxratio > -1.0) {
            s << "Separation factor for overlaps:  " << std::setprecision(4) << std::setw(8)
              << a.m_twinseparation;
            st.put();
            s << "Minimum common profile volume for twin overlaps:" << std::setw(8)
              << a.m_twinmincomvol;
            st.put();
        } else {
            PUTLINE(
                "Input overlap range <= -1.0. TWINSEPARATION and TWINMINCOMVOL will be "
                "ignored.");
        }
    }
    s << "Box volumes will be multiplied by exp(" << std::setprecision(5) << volumeGrowth(a)
      << " * [sin(theta)/lambda]^2";
    st.put();
    s << "Target volume factor is " << std::setprecision(3) << a.m_voltarget << " at "
      << a.m_volangstroms << " angstroms";
    st.put();
    s << "Max allowed missing profile intensity:               " << std::setprecision(3)
      << std::setw(8) << a.m_fmax_missing;
    st.put();
    s << "Lorentz cutoff for exclusion from output:            " << std::setprecision(4)
      << std::setw(8) << a.m_lorentz_cutoff;
    st.put();
    s << "Lorentz cutoff for exclusion from model profiles:    " << std::setw(8)
      << a.m_lorentz_cutoff_model;
    st.put();
    PUTLINE(std::string("LS will use ") + (a.m_iwtmeth > 1 ? "individual " : "equal ") +
            "reflection weights");
    zentalsPrintIntercomponentConstraints(
        *st.samp, a.m_locmask.empty() ? nullptr : a.m_locmask.data(), PUTLINE);
}

// The variance model, the option records for the spot-shape refinement, and the detector
// values it assumes.
void fillOptionRecords(RunState& st) {
    const IntReqInput& a = st.a;
    xrayc::FrmQVarClass::frmQVarInit(st.nexp);
    IntInOpt& sIn = st.sIn;
    sIn.dTimeout = a.m_timeout;
    sIn.bForceLsInit = false;
    sIn.bWide = a.m_bWide;
    sIn.bBeamMon = st.ibeam > 0;
    sIn.bAlpha12 = true;
    sIn.bDeconvolveA12 = a.m_bDeconvolveA12;
    sIn.bForceIndividualBgOffsets = a.m_bForceBgOff;
    sIn.bBgPlanar = a.m_bBgPlanar;
    sIn.bSkewness = st.bSkewness;
    sIn.bIsVKT = st.bIsServer;
    sIn.bIsVintrel = st.bIsVintrel;
    sIn.bWriteMarkups = a.m_bWriteMarkups;
    sIn.iTPR = st.iTPR;
    sIn.iEffectiveQueue = st.iEffectiveQueue;
    sIn.iLsMod = 1;
    sIn.iOrtUpdLen = 1;
    sIn.iBatNo = a.m_ibatno;
    sIn.iCryst = a.m_icryst;
    sIn.nFrames = a.m_nframes;
    sIn.iRun = a.m_irun;
    sIn.iTrueRun = a.m_irun;
    sIn.iVerbosity = a.m_iverbosity;
    sIn.fStrongThresh = static_cast<float>(a.m_strongthresh);
    sIn.fStartTime = static_cast<float>(a.m_exposure);
    sIn.fResMax = static_cast<float>(a.m_resmax);
    sIn.fIOvSMin = -10000.0f;
    sIn.fMachineErr = static_cast<float>(a.m_machine_error);
    sIn.fEsdScale = static_cast<float>(a.m_esdscale);
    sIn.fDVolDSTL2 = static_cast<float>(volumeGrowth(a));
    sIn.fVolScale0 = static_cast<float>(a.m_volscale0);
    sIn.fTwinBoxRatio = static_cast<float>(a.m_twinboxratio);
    sIn.fTwinSeparation = static_cast<float>(a.m_twinseparation);
    sIn.fTwinMinComVol = static_cast<float>(a.m_twinmincomvol);
    sIn.fLorentzCutoff = static_cast<float>(a.m_lorentz_cutoff);
    sIn.fLorentzCutoffModel = static_cast<float>(a.m_lorentz_cutoff_model);
    sIn.fMaxMissing = static_cast<float>(a.m_fmax_missing);
    sIn.fSSBias = static_cast<float>(a.m_ssbias);
    sIn.fLinearScale = static_cast<float>(st.linear[0]);
    sIn.fDiamondPhi = static_cast<float>(a.m_diamond_phi);
    sIn.fDiamondAperture = static_cast<float>(a.m_diamond_aperture);
    st.sLS.bLS = a.m_bProfileLS;
    st.sLS.fRes = static_cast<float>(a.m_dProfileLsWorstRes);
    st.sLS.fSigmas = static_cast<float>(a.m_dProfileLsNSigMax);
    st.sLS.fWt = static_cast<float>(a.m_dProfileLsWeight);
    st.sRef.bShapeOnly = true;
    st.sRef.bNoFull = false;
    st.sRef.rf = nullptr;
    PhysChar* det = st.det;
    det->m_fCos2tM = 0.0f;
    det->m_fAirMu = 0.001f;
    det->m_fFaceTrn = 0.8f;
    det->m_fPhosphorEfficiency = 1.0f;
    det->m_fMonRoll = static_cast<float>(a.m_monroll);
    det->m_fFaceRadius = static_cast<float>(
        det->getDetType() == xrayc::FRM_MULTIWIRE ? FaceRadiusMultiwire : FaceRadiusOther);
}

// The spot shape and orientation from the first frames, and the warning on missing intensity;
// the error text takes the refinement's remark.
void refineSpotShape(RunState& st) {
    const IntReqInput& a = st.a;
    st.vspotsize.az(0) = static_cast<float>(a.m_xspotsize);
    st.vspotsize.az(1) = static_cast<float>(a.m_yspotsize);
    st.vspotsize.az(2) = static_cast<float>(a.m_spread);
    st.hklOverlap = &runOverlap();
    std::string err;
    const int shaRc = sha_req(a.m_file, a.m_dflt, st.nrows, st.ncols, a.m_timeout, st.bUseDynamic,
                              a.m_bFixedSpotSize, st.sRef, st.sLS, st.dWidNom, a.m_ortupdscale,
                              st.fVNorm, st.fRotAxis, a.m_nlsrefine, st.samp, &st.sIn,
                              &st.vspotsize, &st.ls_mod, &st.avMissingV, &st.excessiveMissingI,
                              st.hklOverlap, &err, st.PUTSTR, st.PUTLINE, st.PUTWARN);
    // the passes ran out of frames: the run goes on with what they gathered
    if (shaRc != 0 && !intIsEndOfData(shaRc)) throw IntreqErrSha(__LINE__, err);
    *st.sErrInt = err;
    intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, st.excessiveMissingI, *st.hklOverlap,
                              st.sIn.fMaxMissing, st.dist, st.PUTLINE, st.PUTWARN);
    st.stamped("Integration =============================");
}

// The output name and the temporary file of unsorted reflections beside it.
void openUnsortedFile(RunState& st) {
    xrayc::fnmMerge(st.a.m_outname, "*.raw", &st.outname);
    intreqValidateOutputExtension(&st.outname, *st.samp, st.PUTWARN);
    *st.sOutNameUsed = st.outname;
    st.unsorted = uniqueBeside(st.outname, "unsorted");
    *st.sUnsortedName = st.unsorted;
    // held by the name the file system knows: a logical name is not one
    std::string held;
    if (st.a.m_unsortedHold != nullptr)
        st.a.m_unsortedHold->hold(xrayc::fnmTranslate(st.unsorted, "", &held));
    int ierOpen = 0;
    RfFile* rfp = nullptr;
    try {
        rfp = rfOpen(st.unsorted, "", "w", &ierOpen);
    } catch (const xrayc::XCErr&) {
        rfp = nullptr;
    }
    if (ierOpen != 0 || rfp == nullptr) {
        if (rfp != nullptr) rfClose(rfp);
        throw IntreqErrBadTempOpen(__LINE__, trimmed(st.unsorted));
    }
    st.rf.emplace(rfp);
}

// Listing block F; the refined spot size is printed, then biased by m_ssbias for the loop.
void biasSpotSize(RunState& st) {
    const IntReqInput& a = st.a;
    std::ostringstream& s = st.s;
    const Orientation& refNow = st.samp->f_ori(0);
    s << "Unsorted reflections will be written to " << trimmed(st.unsorted);
    st.put();
    s << "Spatially corrected beam center:        " << std::setprecision(2) << std::setw(8)
      << refNow.beamxu() << std::setw(8) << (st.nrows - 1 - refNow.beamyu());
    st.put();
    s << "Input monochromator 2Th, roll (deg):    " << std::setw(8) << a.m_ttm << std::setw(8)
      << a.m_monroll;
    st.put();
    s << "Input spot-size bias:           " << std::setprecision(3) << std::setw(8) << a.m_ssbias;
    st.put();
    s << "Unbiased XYZ spot size (deg):   ";
    for (int i = 0; i < 3; ++i) s << std::setw(8) << st.vspotsize.az(i);
    st.put();
    for (int i = 0; i < 3; ++i)
        st.vspotsize.az(i) = static_cast<float>(st.vspotsize.az(i) * a.m_ssbias);
    s << "Spot size used (deg):           ";
    for (int i = 0; i < 3; ++i) s << std::setw(8) << st.vspotsize.az(i);
    st.put();
    s << "Scale for orientation update length:    " << std::setprecision(5) << std::setw(8)
      << a.m_ortupdscale;
    st.put();
}

// Listing block G: the orientation-update length, which is set here, and the refinement and
// profile-fitting settings.
void setOrientationUpdate(RunState& st) {
    const IntReqInput& a = st.a;
    PINT_PUTLINEFUNC PUTLINE = st.PUTLINE;
    std::ostringstream& s = st.s;
    st.sIn.iOrtUpdLen =
        intreqOrientationUpdateLength(st.vspotsize.az(2), st.dWidNom, a.m_ortupdscale);
    s << "#Frames running average for orientation update:" << std::setw(9) << st.sIn.iOrtUpdLen;
    st.put();
    s << "Frames between full refinements of orientation:" << std::setw(9) << a.m_nlsrefine;
    st.put();
    s << "N, where every Nth strong spot included in LS: " << std::setw(9) << st.ls_mod;
    st.put();
    if (a.m_bProfileLS) {
        const IntLsOpt& sLS = st.sLS;
        PUTLINE("");
        PUTLINE("LS profile fitting will be used");
        s << "   to worst resolution of" << std::setprecision(3) << std::setw(9) << sLS.fRes
          << " A";
        st.put();
        s << "   up to I/sigma(I) of   " << std::setw(9) << sLS.fSigmas;
        st.put();
        if (std::fabs(sLS.fWt - 1.0f) < 5.0f * SkewnessThreshold)
            s << "   weighted fit";
        else if (sLS.fWt > 0.0f)
            s << "   with weighting raised to power of " << std::setprecision(2) << std::setw(9)
              << sLS.fWt;
        else
            s << "   unweighted fit";
        st.put();
        PUTLINE("");
    } else {
        PUTLINE("Profiles will be integrated by simple summation");
    }
}

// The options and detector values of the frame loop.
void setLoopOptions(RunState& st) {
    const IntReqInput& a = st.a;
    st.sRef.bShapeOnly = false;
    st.sRef.rf = st.rf->m_rf;
    st.sRef.bNoFull = a.m_bNoFull;
    st.sIn.iRun = a.m_irun;
    st.sIn.fIOvSMin = static_cast<float>(a.m_fiovsmin);
    PhysChar* det = st.det;
    const double cosTtm = std::cos(a.m_ttm * M_PI / 180.0);
    det->m_fCos2tM = static_cast<float>(cosTtm * cosTtm);
    det->m_fAirMu =
        static_cast<float>(a.m_fmu / xrayc::frmReducedToPix(xrayc::frmGetPixelsPerCm()));
    det->m_fFaceTrn = static_cast<float>(a.m_facetrn);
    det->m_fPhosphorEfficiency = static_cast<float>(a.m_phosphor_efficiency);
}

void setUpRun(RunState& st) {
    readFirstHeader(st);
    checkWritableAngles(st);
    buildEngine(st);
    setUpDetector(st);
    makeInitialBackground(st);
    readParameterFile(st);
    makeActivePixelMask(st);
    findRotationAxis(st);
    printRunSettings(st);
    fillOptionRecords(st);
    refineSpotShape(st);
    st.lateWrites->settle();  // the initial background and the mask are on disk before any result
    openUnsortedFile(st);
    biasSpotSize(st);
    setOrientationUpdate(st);
    setLoopOptions(st);
}

// The engine's prime step fills the frame queue (its code is not looked at), then the loop's
// counters and the start clock.
void primeFrames(RunState& st) {
    const IntReqInput& a = st.a;
    st.steps = shaCurrentSteps();
    st.perFrame = &runPerFrame();
    st.fWidNom = static_cast<float>(st.dWidNom);
    st.curfrm = a.m_file;
    // a failed prime step ends the run before its frame loop, as a failed frame step would
    st.ier_loop = st.steps.prime(st.curfrm, a.m_dflt, a.m_timeout, st.sIn, st.fWidNom, st.vspotsize,
                                 st.fRotAxis, st.samp, st.sErrInt, st.PUTLINE, st.PUTWARN);

    st.nBetweenHeaders = intreqFramesBetweenHeaders(st.samp->nTotalComponents());
    *st.ptStart = xrayc::timSecnds(0.0);
    st.sIn.bForceLsInit = false;
    st.bSnapshots = a.m_ibgfreq != 0;
    st.bAveraged = (st.sIn.iVerbosity & 15) <= 1;
}

void listProfiles(RunState& st) {
    st.steps.printProfiles(st.a.m_irun, st.bAveraged, st.sIn.bSkewness, st.PUTLINE);
}

// The engine's step on one frame; false when it processed none. The ending exposure grows by
// the time per frame.
bool integrateFrame(RunState& st) {
    int n_ls_queue[SAMP_MAXSAMPCOMP] = {};
    float fitscale = 1.0f;
    bool bTopped = false;
    st.fracbgupd = 0.0f;
    st.ier_loop = st.steps.frame(
        "", "", st.iframe, st.sIn, st.sRef, st.sLS, st.fWidNom, st.vspotsize, st.fRotAxis,
        st.fVNorm, st.samp, st.perFrame, n_ls_queue, &st.fracbgupd, &fitscale, &st.avMissingV,
        &st.excessiveMissingI, st.hklOverlap, &bTopped, st.sErrInt, st.PUTLINE, st.PUTWARN);
    if (st.ier_loop == 0) *st.dFitScale = fitscale;
    if (bTopped) *st.bTPR = true;
    if (st.ier_loop != 0) return false;
    *st.dEndingExp += st.time1 / 3600.0;
    return true;
}

// The header block when it is due, then the frame's row of statistics.
void printFrameStats(RunState& st) {
    const bool bHeader = st.iframe % st.nBetweenHeaders == 0 || st.sIn.bForceLsInit;
    if (bHeader) {
        intreqWriteHeader(st.sIn, st.fracbgupd, st.bUseDynamic, st.PUTLINE, st.PUTWARN);
        intreqCheckProfileStats(st.PUTLINE, st.PUTWARN);
        st.PUTLINE(st.a.m_title);
    }
    std::string label;
    intreqPerFrameExtension(st.curfrm, &label);
    st.steps.printFrameStats(*st.samp, *st.perFrame, st.iframe, label, bHeader, st.PUTLINE);
    st.sIn.bForceLsInit = false;
}

// The local refinement every m_nlsrefine frames; its time adds to the refinement time.
void refineLocally(RunState& st) {
    if (st.a.m_nlsrefine <= 0) return;
    const double t0 = xrayc::timSecnds(0.0);
    if ((st.iframe + 1) % st.a.m_nlsrefine == 0) {
        int lsCode = 0;
        const float pixpercm = xrayc::frmGetPixelsPerCm();
        const float rlverr = 0.0f;
        st.steps.ls(DURING_INTEGRATION, true, st.samp, st.samp, pixpercm, rlverr, st.sIn.iVerbosity,
                    0, &lsCode, st.PUTSTR, st.PUTLINE, st.PUTWARN);
        // the next frame step restarts the update sums from the refined model
        st.sIn.bForceLsInit = true;
    }
    *st.ptLS += xrayc::timSecnds(t0);
}

// The name after `name` in its numbered series; false when none can be formed, whether the
// name library says so or raises.
bool nextSeriesName(const std::string& name, std::string* next) {
    try {
        return xrayc::frnNextName(name, next, false) == 0;
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

// The running background every m_ibgfreq frames, under the next snapshot name; snapshots stop
// when no further name can be formed.
void writeBgSnapshot(RunState& st) {
    if (!(st.bSnapshots && (st.iframe + 1) % st.a.m_ibgfreq == 0)) return;
    const std::string title = "BG at frame " + std::to_string(st.iframe + 1);
    bool bWritten = true;
    try {
        bgfWrite(st.sSnap, st.a.m_dflt, &title, st.iFormat);
    } catch (const xrayc::XCErr& e) {
        bWritten = false;
        st.PUTWARN(2, true,
                   "WARNING: Can't write BG snapshot " + trimmed(st.sSnap) + ": " + e.what());
    }
    if (bWritten) st.PUTLINE("BG snapshot written to " + trimmed(st.sSnap));
    std::string next;
    if (nextSeriesName(st.sSnap, &next)) {
        st.sSnap = next;
    } else {
        st.PUTWARN(2, true,
                   "WARNING: Can't form the next BG snapshot name after " + trimmed(st.sSnap) +
                       "; no further snapshots will be written");
        st.bSnapshots = false;
    }
}

// The model profiles every m_ishfreq frames.
void listProfilesEvery(RunState& st) {
    st.ishmod = -1;
    if (st.a.m_ishfreq != 0) {
        st.ishmod = (st.iframe + 1) % st.a.m_ishfreq;
        if (st.ishmod == 0) {
            listProfiles(st);
            st.PUTLINE("");
        }
    }
}

// Steps to the next frame of the series; false when the requested frames are done or the
// series has no next name.
bool nextFrame(RunState& st) {
    if (st.iframe == st.sIn.nFrames - 1) return false;
    std::string next;
    if (!nextSeriesName(st.curfrm, &next)) {
        st.PUTLINE("");
        st.PUTWARN(2, true, "Can't compute next name in frame series. Assuming end of run ...");
        st.PUTLINE("");
        return false;
    }
    st.curfrm = next;
    ++st.iframe;
    ++st.bor->m_iframe;
    return st.iframe < st.sIn.nFrames;
}

// One frame of the loop; false when the loop ends.
bool stepFrame(RunState& st) {
    if (!integrateFrame(st)) return false;
    printFrameStats(st);
    refineLocally(st);
    writeBgSnapshot(st);
    listProfilesEvery(st);
    return nextFrame(st);
}

// Spots still held for their overlaps belong to this run's file; returns the error of the first
// that could not be written, empty when all were.
std::string writeHeldSpots(RunState& st) {
    RfReflection held[HoldRecords];
    std::string failed;
    while (rfwbDrainReflection(held)) {
        if (held[0].bUnwanted) continue;
        bool bWritten = false;
        std::string why;
        if (intsWriteReflection(held, st.sRef, *st.samp, &bWritten, st.PUTWARN, &why) != 0 &&
            failed.empty())
            failed = why.empty() ? std::string("a held spot could not be written") : why;
    }
    return failed;
}

// A run that ran out of frames: the end warning, the final profiles, and GLOBAL's frame
// geometry.
void reportEndOfFrames(RunState& st) {
    st.PUTLINE("");
    st.PUTWARN(3, true,
               (st.ier_loop != 0 ? "No more frames: " : "Requested number of frames processed: ") +
                   st.sTrimmed);
    st.PUTLINE("");
    if (st.ishmod != 0) listProfiles(st);
    try {
        globCmdSetParameters(st.absWidth, st.nrows, st.ncols);
    } catch (const xrayc::XCErr& e) {
        st.PUTWARN(2, true,
                   std::string("WARNING: GLOBAL's frame geometry not updated: ") + e.what());
    }
}

// A failed run keeps the reflections so far under a "_partial" name, then raises.
[[noreturn]] void stopRun(RunState& st) {
    const std::string reason = *st.sErrInt;
    std::string kept;
    if (st.rf->close() == 0) kept = intreqKeepPartial(st.unsorted, st.outname);
    throw IntreqErrStopped(
        __LINE__,
        st.sTrimmed + ": " + reason +
            (kept.empty() ? std::string() : "; reflections so far kept in " + trimmed(kept)));
}

// The end of the run; returns the index of the frame the loop ended at.
int endRun(RunState& st) {
    st.sTrimmed = trimmed(st.curfrm);
    if (st.ier_loop != 0) {
        if (st.sErrInt->empty())
            *st.sErrInt = st.sTrimmed;
        else
            *st.sErrInt += ": " + st.sTrimmed;
    }
    // -1 is the end of the data only when the frame queue has drained
    bool bFailed = st.ier_loop != 0 && !intIsEndOfData(st.ier_loop);

    // a held spot the file refuses fails the run as a spot of the loop does
    const std::string held = writeHeldSpots(st);
    if (!held.empty() && !bFailed) {
        *st.sErrInt = "Problem writing reflection file: " + held;
        bFailed = true;
    }
    if (!bFailed) {
        reportEndOfFrames(st);
        // a plot that cannot be written fails the run, which keeps its reflections as any
        // failed run does
        try {
            intFinishPartialityPlots();
        } catch (const xrayc::XCErr& e) {
            *st.sErrInt = e.what();
            bFailed = true;
        }
    }
    ovrRunPrint(listPutLine);
    ovrRunEndsPrint(listPutLine, listPutWarn);
    if (bFailed) stopRun(st);
    // the guards release in reverse order when the run's state goes
    return st.iframe;
}

// One run: set-up, the prime step, the frame loop, the end of the run.
int runBody(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
            int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
            std::string* sUnsortedName, PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE,
            PINT_PUTWARNFUNC PUTWARN, double* ptStart, double* ptLS) {
    RunState st(a, samp, PUTSTR, PUTLINE, PUTWARN);
    st.dEndingExp = dEndingExp;
    st.dFitScale = dFitScale;
    st.nComponents = nComponents;
    st.bTPR = bTPR;
    st.sOutNameUsed = sOutNameUsed;
    st.sErrInt = sErrInt;
    st.sUnsortedName = sUnsortedName;
    st.ptStart = ptStart;
    st.ptLS = ptLS;
    setUpRun(st);
    primeFrames(st);
    if (st.ier_loop == 0 && st.sIn.nFrames > 0)
        while (stepFrame(st)) {
        }
    return endRun(st);
}

}  // namespace

int intReq(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
           int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
           std::string* sUnsortedName, PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE,
           PINT_PUTWARNFUNC PUTWARN) {
    *dFitScale = 1.0;
    *bTPR = false;
    *nComponents = 0;
    *dEndingExp = a.m_exposure;
    sErrInt->clear();
    sUnsortedName->clear();
    int iframe = 0;
    double tStart = 0.0, tLS = 0.0;
    try {
        iframe = runBody(a, samp, dEndingExp, dFitScale, nComponents, bTPR, sOutNameUsed, sErrInt,
                         sUnsortedName, PUTSTR, PUTLINE, PUTWARN, &tStart, &tLS);
    } catch (...) {
        pgmPutLineStamped("Integration exited with error status ==================", PUTLINE, true);
        throw;
    }
    PUTLINE("");
    intreqPrintTimingStats(tStart, tLS, iframe, PUTLINE);
    pgmPutLineStamped("Integration completed normally ========================", PUTLINE, true);
    return 0;
}

int intReq(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
           int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
           std::string* sUnsortedName) {
    return intReq(a, samp, dEndingExp, dFitScale, nComponents, bTPR, sOutNameUsed, sErrInt,
                  sUnsortedName, listPutConsVoid, listPutLine, listPutWarn);
}
