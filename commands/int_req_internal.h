// Internal to the integration request's sources: the INTREQ error family (every failure of a
// run with its code, in code order), the name helpers they share, the guards that release what a
// run takes, and the run's state record RunState, which runBody (int_req.cpp) makes and passes
// to every step. It names the steps each file offers the one above it: set-up
// (int_req_setup.cpp), the frame loop (int_req_loop.cpp) and the end of the run
// (int_req_end.cpp). What the module keeps beyond a run is the one IntReqState below, defined
// in int_req_checks.cpp, the lowest of its files. Callers outside commands/int_req*.cpp use
// commands/int_req.h.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/int_req.h"
#include "commands/sha_req.h"
#include "crystal/samp_lib.h"
#include "engine/int_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "link/inti_lib.h"
#include "reflections/rf_lib.h"
#include "shell/pgm_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/img_lib.h"

namespace intreq_internal {

// ---- the INTREQ error family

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

// The reflection file's columns cannot hold the angles of the run's reflections.
class IntreqErrUnwritableAngles : public IntreqErr {
  public:
    IntreqErrUnwritableAngles(int line, const std::string& s)
        : IntreqErr(13, line, "The run's angles exceed the reflection file's columns: " + s) {}
};

// ---- names

constexpr int TrimLength = 60;

inline std::string trimmed(const std::string& name) {
    std::string t;
    xrayc::fnmTrim(name, &t, TrimLength);
    return t;
}

inline bool fileExists(const std::string& name) {
    return ::access(name.c_str(), F_OK) == 0;
}

inline std::string namePart(const std::string& name) {
    std::string nm;
    xrayc::fnmMask(name, "A", &nm);
    return nm;
}

// The name after `name` in its numbered series; false when none can be formed, whether the
// name library says so or raises.
inline bool nextSeriesName(const std::string& name, std::string* next) {
    try {
        return xrayc::frnNextName(name, next, false) == 0;
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

// The first name beside the output, with the output's extension, that no file holds.
inline std::string uniqueBeside(const std::string& outname, const std::string& part) {
    std::string base, name;
    xrayc::fnmMerge(part, outname, &base);
    for (;;) {
        xrayc::fnmUniq(base, &name);
        if (!fileExists(name)) return name;
    }
}

// ---- scope guards: released in reverse order on every exit

constexpr int DetectorRegions = 9;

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

// ---- the module's state, kept for the process

const int PerFrameRows = 18;
const int PerFrameCols = 9;

struct IntReqState {
    // the wavelength memory of intreqCheckWavelengthInconsistency (int_req_checks.cpp): each
    // check number owns three consecutive values, starting at its position
    std::map<int, std::size_t> waveIndex;
    std::vector<double> waveValues;
    // the per-frame table the frame steps fill (int_req_loop.cpp) and the overlap figures the
    // spot-shape passes and the frame steps fill (int_req_setup.cpp), kept across runs
    xrayc::XCMatrix<float> perFrame{PerFrameRows, PerFrameCols, 0, 0};
    xrayc::DVector overlap{3, 0};
    // the run's console writer, for the parameter-file reader, which takes a plain function
    // (int_req_setup.cpp)
    PINT_PUTSTRFUNC putStr = nullptr;
};

// The one instance (int_req_checks.cpp).
IntReqState& intReqState();

// ---- the run's state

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

    // set-up's (int_req_setup.cpp); the frame loop then counts bor's frames, sets and clears
    // sIn.bForceLsInit and updates the missing-intensity figures, and the end of the run names
    // the frame it ended at in sTrimmed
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
    // the run's new initial background and mask, put in place with its reflections
    std::optional<BgfRunFrames> frames;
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

// ---- the steps of a run, each file's to the one above it

// int_req_setup.cpp: everything from the first frame's header to the loop's options.
void setUpRun(RunState& st);

// int_req_loop.cpp: the prime step, one frame of the loop (false when the loop ends), and the
// model profiles' listing, which the end of the run repeats.
void primeFrames(RunState& st);
bool stepFrame(RunState& st);
void listProfiles(RunState& st);

// int_req_end.cpp: the end of the run; returns the index of the frame the loop ended at.
int endRun(RunState& st);

}  // namespace intreq_internal
