#include "engine/rfwb_lib.h"

// The buffer holds no group yet, so emptying it has nothing to do.
void rfwbInit() {}

void rfwbTerm() {}
