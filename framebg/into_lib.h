// Frame header overrides: the advanced menu's scan axis, width, time, exposures and angles
// written into every frame header of a run (the scan angle advanced by the frame's number in
// the run), the detector parameters that the configuration leaves to the frame header, and the
// full-scale pixel value of a frame.
#pragma once

#include <string>

#include "framebg/bgf_lib.h"
#include "xrayc/hdr_lib.h"

// Scan axes of a run, as the frame header's AXIS item numbers them.
enum IntAxis { UNDEFINED = -9999, TTH = 1, OMG = 2, PHI = 3, CHI = 4 };

// The override store; -9999 leaves a value as the header has it (angles: each on its own).
void intoSetFrameOverrides(IntAxis iaxis, const float* angles, float width, float time, int nexp);
void intoGetFrameOverrides(IntAxis* iaxis, float* angles, float* width, float* time, int* nexp);
// The number of the frame being read in the run: 0 at the start (and with new overrides), one
// more per frame; set to a frame's own number when the frames are not read in turn.
void intoInitFrameNumber();
void intoIncrementFrameNumber();
void intoSetFrameNumber(int n);
// Writes the set overrides into the header.
void intoApplyAdvancedMenuOverrides(xrayc::XCHdr* h);
// The frame's full-scale pixel value; *fscale = its linear scale.
int intoGetFullScaleFromHeader(const xrayc::XCHdr& h, float* fscale);
// Completes the detector parameters that the configuration leaves at -9999 from the header,
// stores them in the current detector and the frame library, and lists them (PUTLINE may be
// absent).
void intoApplyCFGCOMOverridesFromHeader(const xrayc::XCHdr& h, BGF_PUTLINEFUNC PUTLINE);
