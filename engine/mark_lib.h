// Mark-up frames: the integration boxes and centroid pixels drawn into a frame's byte overlay
// while its spots are fitted, and each frame written with its marks burnt in ("mrk_" + the
// frame file's name) just before the frame queue drops it.
#pragma once

#include <string>

#include "xrayc/img_lib.h"

class FrameQueue;

// Drawing on a frame's overlay (byte (x, y) at x + y * columns). Each first gives the overlay
// the frame's size, all 0, when its element count differs. Marks outside the frame are
// ignored. The primitives take no lock: the engine draws under its reflection mutex.

// Sets overlay byte (x0, y0) to cval.
void markDrawPixel(xrayc::XCFrame<unsigned int>* frame, int x0, int y0, unsigned char cval);
// A straight line of cval between the two end pixels, one pixel per row of a steep line and
// one per column otherwise, rounded half to even. itype is not used.
void markDrawLine(xrayc::XCFrame<unsigned int>* frame, int x0, int y0, int x1, int y1,
                  unsigned char cval, unsigned int itype);
// The outline of the rectangle spanned by the two corners (in any order) in cval; itype & 7
// leaves out corners: 1 (x0,y0), 2 (x0,y1), 3 (x1,y0), 4 (x1,y1), 5 (x0,y0) and (x1,y1),
// 6 (x1,y0) and (x0,y1), 7 all four, 0 none (corners after ordering).
void markDrawBox(xrayc::XCFrame<unsigned int>* frame, int x0, int y0, int x1, int y1,
                 unsigned char cval, unsigned int itype);

// The directory the mark-up frames go to (the run's output directory); empty: the working
// directory. Main thread, at the start of a run.
void markSetOutputDir(const std::string& outdir);

// Writes the mark-up frame of the slot the queue overwrites next, when it holds a frame file:
// "mrk_" + its name and extension in the output directory, in the current native format for
// ".qfrm" and the old one otherwise, non-square frames padded to a square with 0. The slot's
// pixels are converted in place. The file appears only once complete (temporary beside it,
// renamed). Failures are the frame library's errors. bShowBGMarking is not used.
void markWrite(FrameQueue* q, bool bShowBGMarking);
