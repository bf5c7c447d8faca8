// The legacy QEVRAN frame format: a 1024-byte binary mailbox header, a table of 16-bit
// overflow values and the pixels turned by 180 degrees, in either byte order on reading and
// big-endian on writing.
#pragma once

#include "xrayc/fil_lib.h"
#include "xrayc/hdr_lib.h"

namespace xrayc {

inline constexpr int qevMAILBOX_SIZE = 1024;

// Builds the native header h from a 1024-byte mailbox.
void qevToHeader(const char* mb, XCHdr& h);
// Fills the module's mailbox from h and returns it (valid until the next call).
char* qevFromHeader(const XCHdr& h);
// Reads the overflow table and the pixels of an open QEVRAN file whose header hdr came from
// qevToHeader; ovtable has room for 4096 entries of the frame's overflow table.
void qevRead(XCFile& f, XCHdr* hdr, void* buf, void* ovtable);
// Writes the overflow table and the pixels after the mailbox; with bNondestructive the
// caller's pixels are turned and swapped back afterwards.
void qevWrite(XCFile& f, bool bNondestructive, XCHdr* hdr, void* buf, void* ovtable);
char* getMbx();

}  // namespace xrayc
