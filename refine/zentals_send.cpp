// The senders through which refinement results reach the graphical clients, kept in the
// module's state record.

#include "refine/zentals_internal.h"

void zentalsSetClientSenders(const ZentaLSClientSenders& s) {
    zentalsi::zentaLSState().senders = s;
}

const ZentaLSClientSenders& zentalsClientSenders() {
    return zentalsi::zentaLSState().senders;
}
