// Mark-up frames: the frame with the integrated spots drawn over it, written per frame.
#pragma once

#include "xrayc/img_lib.h"

class FrameQueue;

// Writes the mark-up frame of the queue's current frame. Not available yet: raises an error
// saying so, so that a run asking for mark-ups stops instead of silently writing none.
void markWrite(FrameQueue* q, bool flag);

// Drawing into a frame's mark-up overlay. Not available yet: each raises the same error.
void markDrawPixel(xrayc::XCFrame<unsigned int>* frame, int x0, int y0, unsigned char cval);
void markDrawBox(xrayc::XCFrame<unsigned int>* frame, int x0, int y0, int x1, int y1,
                 unsigned char cval, unsigned int itype);
