// The error family of the frame files ("FRA", 1103): thrown by the frame readers and writers,
// by the frame header when a read ends inside it, and by the frame image. It stands apart from
// the frame library so that the header, which the library is built on, can throw it without
// depending on the library. Callers see it through xrayc/fra_lib.h.
#pragma once

#include <string>

#include "xrayc/err_lib.h"

namespace xrayc {

inline constexpr const char* FraFacility = "FRA";
inline constexpr int FraFacilityNumber = 1103;
inline constexpr int FraDbgLevel = 5;

class FraErr : public XCErr {
  public:
    // The system-error form: the current system error number and its description.
    explicit FraErr(int line) { set(FraFacility, line, FraDbgLevel); }
    FraErr(int ier, int line, const std::string& msg) {
        set(FraFacilityNumber, ier, msg, FraFacility, line, FraDbgLevel);
    }
};
class FraErrHdrRead : public FraErr {
  public:
    explicit FraErrHdrRead(int line) : FraErr(2, line, "Error reading header") {}
};
class FraErrBadFormat : public FraErr {
  public:
    explicit FraErrBadFormat(int line) : FraErr(3, line, "Unrecognized Vallor JYV frame format") {}
    // A file read as a frame: the message names it, what was found when known, and the
    // formats that are read.
    FraErrBadFormat(int line, const std::string& file, const std::string& found = "")
        : FraErrBadFormat(line) {
        appMessage(" in " + file + (found.empty() ? "" : " (" + found + ")") +
                   ": frames are read in the native format (a header beginning \"FORMAT :\", "
                   "format 86 or 100) or the legacy QEVRAN format; convert other frames to one "
                   "of these first");
    }
};
class FraErrNOvflows : public FraErr {
  public:
    explicit FraErrNOvflows(int line)
        : FraErr(4, line, "Frame header indicates too many overflows") {}
};
class FraErrBadInd : public FraErr {
  public:
    explicit FraErrBadInd(int line)
        : FraErr(11, line, "Can't interpret frame index name or index entry #") {}
};
class FraErrPixelBytes : public FraErr {
  public:
    explicit FraErrPixelBytes(int line) : FraErr(16, line, "# bytes per pixel is not 1, 2 or 4") {}
};
class FraErrMissingOvflow : public FraErr {
  public:
    explicit FraErrMissingOvflow(int line)
        : FraErr(18, line, "Overflow table entry missing for pixel w/ max value") {}
};
class FraErrAscConv : public FraErr {
  public:
    explicit FraErrAscConv(int line)
        : FraErr(23, line, "Problem in ASCII conversion of overflow table") {}
};
class FraErrNBPix : public FraErr {
  public:
    explicit FraErrNBPix(int line)
        : FraErr(24, line, "Frame on disk has too many bytes/pixel for returned frame") {}
};
class FraErrVallorUflowSize : public FraErr {
  public:
    explicit FraErrVallorUflowSize(int line)
        : FraErr(25, line, "Underflow table element size is not 1, 2, or 4 bytes") {}
};
class FraErrVallorMem : public FraErr {
  public:
    explicit FraErrVallorMem(int line)
        : FraErr(26, line, "Can't allocate memory for frame or overflow/underflow table") {
        setNoMemory();
    }
};
class FraErrVallorNZPad : public FraErr {
  public:
    explicit FraErrVallorNZPad(int line)
        : FraErr(27, line, "Overflow/underflow table pad bytes are nonzero") {}
};
class FraErrVallorPixelBytes : public FraErr {
  public:
    explicit FraErrVallorPixelBytes(int line)
        : FraErr(28, line, "Frame pixel size too small to accommodate overflow/underflow values") {}
};
class FraErrVallorNOvfl16 : public FraErr {
  public:
    explicit FraErrVallorNOvfl16(int line)
        : FraErr(29, line, "Number of 16-bit overflows did not match number in header") {}
};
class FraErrVallorNOvfl32 : public FraErr {
  public:
    explicit FraErrVallorNOvfl32(int line)
        : FraErr(30, line, "Number of 32-bit overflows did not match number in header") {}
};
class FraErrVallorNUflow : public FraErr {
  public:
    explicit FraErrVallorNUflow(int line)
        : FraErr(31, line, "Number of underflows did not match number in header") {}
};
// A frame file whose sizes, counts or offsets do not fit the file or the frame; the detail
// says what was wrong.
class FraErrCorrupt : public FraErr {
  public:
    FraErrCorrupt(int line, const std::string& detail)
        : FraErr(32, line, "Frame file is corrupt or truncated: ") {
        appMessage(detail);
    }
};
// A frame in memory whose header size or table count does not fit its own storage.
class FraErrFrameSize : public FraErr {
  public:
    explicit FraErrFrameSize(int line)
        : FraErr(33, line, "Frame header does not match the frame's pixel storage") {}
};

}  // namespace xrayc
