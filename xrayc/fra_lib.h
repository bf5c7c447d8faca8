// The frame library: opening frame files by name or through frame index files (fra_index.cpp),
// the constants of the native frame layouts, whose frames XCFrame reads (fra_decode.cpp) and
// writes (fra_encode.cpp), and the error family of every frame reader and writer (fra_err.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_err.h"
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
