// The twin-overlap hold buffer: groups of reflections held back until the overlapping groups
// of later frames are known. Only its emptying exists so far; it holds nothing.
#pragma once

// Empties the buffer (start of a run).
void rfwbInit();
// Empties the buffer (end of a run).
void rfwbTerm();
