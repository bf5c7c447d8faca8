// Mark-up frames: the frame with the integrated spots drawn over it, written per frame.
#pragma once

class FrameQueue;

// Writes the mark-up frame of the queue's current frame. Not available yet: raises an error
// saying so, so that a run asking for mark-ups stops instead of silently writing none.
void markWrite(FrameQueue* q, bool flag);
