// The running background's state: the module's one BgfState record and its doors. The other
// bgf_*.cpp files reach the state only through here; this file calls nothing else of the module.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"

namespace {

constinit bgfi::BgfState s_bgf;

}  // namespace

bgfi::BgfState& bgfi::bgfState() {
    return s_bgf;
}

BGFrame* bgfFrame() {
    return &s_bgf.frame;
}
