// Internal to the engine's sources: the INT error family (every failure of the engine with its
// code, in code order), the scan angle of a set of goniometer angles, and the lock under which
// the spots of a frame, integrated on the worker pool, write what they share (mark-ups,
// partiality plots, strong profiles). Callers outside engine/ use engine/int_lib.h.
#pragma once

#include <cstring>
#include <string>

#include "engine/int_lib.h"  // intReflectionMutex
#include "geometry/sang_lib.h"
#include "xrayc/err_lib.h"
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
