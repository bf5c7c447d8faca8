// The frame library: opening frame files by name or through frame index files, the constants
// of the native frame layouts, and the error family shared by every frame reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/hdr_lib.h"

namespace xrayc {

// "FORM", the first four bytes of a native frame file, as a little-endian 32-bit integer.
inline constexpr int frmKUVOI = 0x4D524F46;
inline constexpr int frmKUVOI_FORMAT = 86;
inline constexpr int frmVALLOR_FORMAT = 100;
// First word of a legacy QEVRAN file, in the host's byte order and in the other one.
inline constexpr int frmPCS8 = 8;
inline constexpr int frmPCS16 = 16;
inline constexpr int frmBSPCS8 = 0x08000000;
inline constexpr int frmBSPCS16 = 0x10000000;
inline constexpr int frmMAXOVERFLOWS = 4096;
inline constexpr int frmBLOCKBYTES = 512;

// The error family of the frame library (facility "FRA", number 1103).
class FraErr : public XCErr {
  public:
    // The system-error form: the current system error number and its description.
    explicit FraErr(int line);
    FraErr(int ier, int line, const std::string& msg);
};
class FraErrHdrRead : public FraErr {
  public:
    explicit FraErrHdrRead(int line);
};
class FraErrBadFormat : public FraErr {
  public:
    explicit FraErrBadFormat(int line);
};
class FraErrNOvflows : public FraErr {
  public:
    explicit FraErrNOvflows(int line);
};
class FraErrBadInd : public FraErr {
  public:
    explicit FraErrBadInd(int line);
};
class FraErrPixelBytes : public FraErr {
  public:
    explicit FraErrPixelBytes(int line);
};
class FraErrMissingOvflow : public FraErr {
  public:
    explicit FraErrMissingOvflow(int line);
};
class FraErrAscConv : public FraErr {
  public:
    explicit FraErrAscConv(int line);
};
class FraErrNBPix : public FraErr {
  public:
    explicit FraErrNBPix(int line);
};
class FraErrVallorUflowSize : public FraErr {
  public:
    explicit FraErrVallorUflowSize(int line);
};
class FraErrVallorMem : public FraErr {
  public:
    explicit FraErrVallorMem(int line);
};
class FraErrVallorNZPad : public FraErr {
  public:
    explicit FraErrVallorNZPad(int line);
};
class FraErrVallorPixelBytes : public FraErr {
  public:
    explicit FraErrVallorPixelBytes(int line);
};
class FraErrVallorNOvfl16 : public FraErr {
  public:
    explicit FraErrVallorNOvfl16(int line);
};
class FraErrVallorNOvfl32 : public FraErr {
  public:
    explicit FraErrVallorNOvfl32(int line);
};
class FraErrVallorNUflow : public FraErr {
  public:
    explicit FraErrVallorNUflow(int line);
};
// A frame file whose sizes, counts or offsets do not fit the file or the frame; the detail
// says what was wrong.
class FraErrCorrupt : public FraErr {
  public:
    FraErrCorrupt(int line, const std::string& detail);
};
// A frame in memory whose header size or table count does not fit its own storage.
class FraErrFrameSize : public FraErr {
  public:
    explicit FraErrFrameSize(int line);
};

void fraLibOpen();
void fraLibClose();

// Opens a frame file in binary mode; a name whose extension is not found is tried again with
// the extension in lower case.
XCFile fraOpen(const std::string& file, const std::string& dflt, const std::string& mode);
// Opens a frame by name or by frame index reference ("index#k" or "index##k" in base 36);
// *ier is -1 and the file is not open when the index has no such entry.
XCFile fraIOpen(const std::string& file, const std::string& dflt, const std::string& mode,
                std::string* opened, int* ier);
void fraOpenIndex(const std::string& indexname, const std::string& dflt);
int fraReadIndex(int line, std::string* s);
void fraCloseIndex();
void fraClose(XCFile f);
// The first four bytes, as a little-endian integer, of the frame file whose header was read
// last in the process.
int fraOpenFormat();
// Large frames of one-byte pixels are decoded in slices on every computing thread, each slice
// as long as its thread's recent speed allows. This sets the slices' shares (made to sum to
// 1) until reads have measured others; empty: even slices.
void fraSetDecodeShares(const std::vector<double>& shares);

}  // namespace xrayc
