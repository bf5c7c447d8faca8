// Dynamic masks: a series of one-byte mask frames, one per data frame, found beside the run's
// frames or in a "dm" subdirectory; every pixel that is 0 in a frame's mask is excluded from
// that frame (all 32 bits set).
#pragma once

#include <string>

#include "framebg/bgf_lib.h"
#include "xrayc/img_lib.h"

// Finds, checks and loads the first mask of the run whose first frame is file (completed
// from dflt); *name = the name it was opened under. False, with no mask loaded, when no
// candidate opens. Later masks not yet written are waited for up to timeout seconds.
bool dynmInit(const std::string& file, const std::string& dflt, int nrows, int ncols,
              std::string* name, std::string* errstr, BGF_PUTLINEFUNC PUTLINE,
              double timeout = 0.0);
// The candidate mask names of a frame name; *sName2 is empty where there is only one.
void dynmFrameNameToMaskName(const std::string& file, const std::string& dflt, std::string* sName1,
                             std::string* sName2);
// Reads the next mask of the series; false when no mask is loaded.
bool dynmReadNextMask();
// Starts the series again from the first mask.
bool dynmReReadFirstMask();
// Sets all 32 bits of every pixel of frame whose mask pixel is 0; false when no mask is
// loaded or no frame given.
bool dynmMergeIfAvailable(xrayc::XCFrame<unsigned int>* frame);
bool dynmIsAvailable();
xrayc::XCFrame<unsigned char>* dynmFrame();
// Releases the mask; none is loaded afterwards.
void dynmTerm();
