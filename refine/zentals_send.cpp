// The senders through which refinement results reach the graphical clients.

#include "refine/zentals.h"

namespace {

ZentaLSClientSenders& senders() {
    static ZentaLSClientSenders s;
    return s;
}

}  // namespace

void zentalsSetClientSenders(const ZentaLSClientSenders& s) {
    senders() = s;
}

const ZentaLSClientSenders& zentalsClientSenders() {
    return senders();
}
