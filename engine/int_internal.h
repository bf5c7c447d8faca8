// Internal to the engine's sources: the INT error family (every failure of the engine with its
// code, in code order), the scan angle of a set of goniometer angles, the lock under which
// the spots of a frame, integrated on the worker pool, write what they share (mark-ups,
// partiality plots, strong profiles), and the state of the int_* sources: one record, IntState,
// defined in int_lib.cpp and reached through intState(). Callers outside engine/ use
// engine/int_lib.h.
#pragma once

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/int_lib.h"  // intReflectionMutex
#include "geometry/diam_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/prof_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/thr_lib.h"

namespace int_internal {

const char* const Facility = "INT";
constexpr int Ifacility = 1109;
constexpr int iDbgLevel = 2;

// ---- the INT error family ----

class IntErr : public xrayc::XCErr {
  public:
    IntErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(Ifacility, ier, msg, Facility, line, iDbgLevel) {}
};

class IntErrQueueAlloc : public IntErr {
  public:
    explicit IntErrQueueAlloc(int line) : IntErr(4, line, "Not enough memory for frame queue") {
        setNoMemory();
    }
};

class IntErrQueueBounds : public IntErr {
  public:
    explicit IntErrQueueBounds(int line) : IntErr(5, line, "Frame number out of queue bounds") {}
};

class IntErrModelAlloc : public IntErr {
  public:
    explicit IntErrModelAlloc(int line) : IntErr(6, line, "Not enough memory for model profiles") {
        setNoMemory();
    }
};

class IntErrBadOutput : public IntErr {
  public:
    IntErrBadOutput(int line, const std::string& why)
        : IntErr(7, line,
                 "Problem writing reflection file:\nPossibly out of space, or intensities too "
                 "large" +
                     (why.empty() ? std::string() : ": " + why)) {}
};

class IntErrZeroBeamMon : public IntErr {
  public:
    explicit IntErrZeroBeamMon(int line) : IntErr(8, line, "Beam monitor has dropped to zero") {}
};

class IntErrNonzeroBeamMon : public IntErr {
  public:
    explicit IntErrNonzeroBeamMon(int line)
        : IntErr(9, line, "Beam monitor has changed from zero to a positive value") {}
};

class IntErrNegativeBeamMon : public IntErr {
  public:
    explicit IntErrNegativeBeamMon(int line) : IntErr(10, line, "Negative beam-monitor value") {}
};

class IntErrLinearMismatch : public IntErr {
  public:
    IntErrLinearMismatch(int line, const std::string& detail)
        : IntErr(12, line,
                 "Linear scale in frame doesn't match that from first frame in run: " + detail) {}
};

// A pool worker let an error out of its slice; the text is the pool's account of it.
class IntThreadErr : public IntErr {
  public:
    IntThreadErr(int line, const std::string& text) : IntErr(13, line, text) {}
};

// A merge against a missing background or one of another size would read past its end.
class IntErrMaskSize : public IntErr {
  public:
    explicit IntErrMaskSize(int line)
        : IntErr(14, line, "No background frame of the frame's size to merge the mask from") {}
};

// A frame of no width, or one scanned against the run, would have its reflections predicted
// over the wrong angles.
class IntErrIncrement : public IntErr {
  public:
    IntErrIncrement(int line, const std::string& detail)
        : IntErr(15, line, "Scan increment of frame doesn't fit the run: " + detail) {}
};

// A frame from elsewhere in the scan (one copied or written over another's name) would have
// its reflections predicted at its slot's angles.
class IntErrScanAngle : public IntErr {
  public:
    IntErrScanAngle(int line, const std::string& detail)
        : IntErr(17, line, "Scan angle of frame doesn't follow the previous frame: " + detail) {}
};

class IntErrPlotWrite : public IntErr {
  public:
    IntErrPlotWrite(int line, const std::string& name, const std::string& why)
        : IntErr(16, line, "Can't write partiality plot file " + name + ": " + why) {}
};

// A run whose first frame went missing (its folder removed, the file gone) must say which.
class IntErrNoFirstFrame : public IntErr {
  public:
    IntErrNoFirstFrame(int line, const std::string& file)
        : IntErr(23, line, "Can't read the run's first frame " + file) {}
};

class IntErrNoModels : public IntErr {
  public:
    explicit IntErrNoModels(int line)
        : IntErr(21, line, "No model profiles for the overlap test: no run is set up") {}
};

class IntErrBoxSize : public IntErr {
  public:
    explicit IntErrBoxSize(int line)
        : IntErr(22, line, "Overlap box needs three extents (x, y, scan angle)") {}
};

// A strong spot lost from the refinement's file would go unnoticed until the global refinement.
class IntErrStrongSpotWrite : public IntErr {
  public:
    IntErrStrongSpotWrite(int line, int rc)
        : IntErr(30, line,
                 "Problem writing the strong-spot file (._ma): " + std::string(std::strerror(rc))) {
    }
};

// ---- the scan angle ----

// The angle the frames scan: phi in a phi scan, else omega.
inline double& scanAngle(SangAngles& s) {
    return s.m_bphiscan ? s.m_phi : s.m_omega;
}
inline double scanAngle(const SangAngles& s) {
    return s.m_bphiscan ? s.m_phi : s.m_omega;
}

// ---- the reflection lock ----

// Holds the engine's reflection mutex (intReflectionMutex) for one scope.
class ReflectionLock : public xrayc::ThrMutexLock {
  public:
    ReflectionLock() : xrayc::ThrMutexLock(intReflectionMutex()) {}
};

}  // namespace int_internal

// ---- the state of the int_* sources ----

// The values the prime step resets and the frame step carries from frame to frame (main
// thread; pool work only reads them).
struct IntRunState {
    xrayc::FVector rotAxis{3, 0};
    int lsSpotCounter[8] = {};      // accepted strong spots offered to the local refinement
    int perFrameLsCounter[8] = {};  // spots in the orientation-update sums since the last update
    float sumFit = 0.0f;            // fitted and summed intensities of profile-fitted spots
    float sumMask = 0.0f;
    int nFit = 0;
    int nBGPixelsInResolution = 0;
    bool reduceBGSum = false;  // average background above 1000: output carries background / 1000
    Xforms nominalProfileTransforms;
    float nominalXSmear = 0.0f;
    float nominalYSmear = 0.0f;
    float nominalZSmear = 0.0f;
    float nominalZProfileWidth = 0.0f;
    xrayc::FVector dLambdaSum{3, 0, 0.0f, 0.0f, 0.0f};  // wavelength spread of clean spots
    int nDLambda = 0;
    xrayc::FVector avgDLambda{3, 0, 0.0f, 0.0f, 0.0f};  // the prime step's mean of the spread
    double initialZSize = 0.0;  // the z spot size the first preliminary pass started from
    bool hklf5BatchNumber = false;
    int lastBeamMon = INT_MIN;  // INT_MIN: no frame yet
    bool beamMonLowWarn = false;
    int nExp = 1;
    bool bgPhaseoutDone = false;
    bool allowMultithreaded = false;
    bool forceSingleThreaded = false;
};

// The scan start and step of the frame the intake took in last, which the next frame's start
// must follow.
struct IntLastScan {
    int runFrame = -1;  // its number in the run; -1: none yet
    double start = 0.0;
    double step = 0.0;
};

// The frame normalisation's target: it spans the runs of one command (a beam-monitor run after
// the first keeps the first run's target), so a new run keeps it and intResetFrameNorm makes it
// afresh.
struct IntFrameNorm {
    float target = -9999.0f;
    bool accurateTiming = false;
};

// Working values of the spot profile set-up (main thread).
struct IntSpotSetup {
    Xforms nominalXforms;
    xrayc::FVector avgDLambda{3, 0, 0.0f, 0.0f, 0.0f};
    xrayc::DVector dPShannon{3, 0, 0.0, 0.0, 0.0};
    xrayc::DVector dProfSpotScale{3, 0, 0.0, 0.0, 0.0};
    xrayc::DVector dPNpts{3, 0, 0.0, 0.0, 0.0};
    xrayc::DVector dPXYZ{3, 0, 0.0, 0.0, 0.0};
};

// Working values of the spot-size estimate (int_spotsize.cpp, main thread).
struct IntSpotSizeWork {
    int iPrint = -1;  // ZENT$SIZING_DIAG, read with the run's first estimate (-1: not yet)
    Profile p;
    xrayc::DVector prevSize{3, 0, 0.0, 0.0, 0.0};
    xrayc::DVector directPix{3, 0}, directDeg{3, 0}, newtemp{3, 0};
    xrayc::FVector extents{3, 0}, maxbound{3, 0};
};

// The parts whose types belong to one source; that source makes them (intNew...) and deletes
// them, so the record holds them without knowing their insides.
struct IntPrepareState;    // int_prepare.cpp
struct IntStepState;       // int_step.cpp
struct IntIntegrateState;  // int_integrate.cpp
struct IntProfileState;    // int_profile.cpp
struct IntMarkupState;     // int_markup.cpp
struct IntPartDelete {
    void operator()(IntPrepareState* p) const;
    void operator()(IntStepState* p) const;
    void operator()(IntIntegrateState* p) const;
    void operator()(IntProfileState* p) const;
    void operator()(IntMarkupState* p) const;
};
template <class T>
using IntPart = std::unique_ptr<T, IntPartDelete>;
IntPart<IntPrepareState> intNewPrepareState();
IntPart<IntStepState> intNewStepState();
IntPart<IntIntegrateState> intNewIntegrateState();
IntPart<IntProfileState> intNewProfileState();
IntPart<IntMarkupState> intNewMarkupState();

// The mutable state of the int_* sources, one run at a time. intConstruct assigns a fresh
// record (the frame normalisation kept) and makes its parts but the frame step's, intTerm
// releases it; each source writes its own fields and parts (main thread, unless a part says
// otherwise). The frame step's part, and a part used outside a run, is made by its source on
// first use.
struct IntState {
    // int_lib.cpp: the run's queue and region models, the frame normalisation, the spot sizes,
    // partiality plots, mask merge and spot profile set-up
    std::unique_ptr<FrameQueue> mpQueue;
    std::unique_ptr<Models> mpModels;
    IntFrameNorm norm;
    XformSpotParam mXSpot;
    IntSpotSizes mSpotSizes;
    bool mbIsVKT = false;
    bool mbIsVintrel = false;
    DiamParam diamond;
    bool mbPartialityPlot = false;
    // Made when the plots are first opened: a file object reads the debug settings when made.
    std::unique_ptr<xrayc::XCTempFile[]> partialityPlots;
    // the merge's slice records: the workers hold pointers to them only while a merge runs
    std::vector<intMergeActiveMaskPixelsThread> mergeRecords;
    int mnMergeSlices = 0;
    xrayc::ThrSliceBalance mergeBalance;
    int smallConvolver[3] = {1, 1, 1};  // small-convolver flags per axis
    int iBigConvolver = -1;             // ZENT$LARGER_CONVOLVER, read once a run (-1: not yet)
    IntLastScan lastScan;
    IntSpotSetup spotSetup;
    // int_prime.cpp and int_step.cpp
    IntRunState run;
    // int_spotsize.cpp
    IntSpotSizeWork spotSize;
    // the sources' own parts
    IntPart<IntPrepareState> prepare;
    IntPart<IntStepState> step;
    IntPart<IntIntegrateState> integrate;
    IntPart<IntProfileState> profile;
    IntPart<IntMarkupState> markup;
};
IntState& intState();
// The run values of the prime and frame steps: intState().run.
IntRunState& intRunState();
