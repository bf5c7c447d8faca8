// Writing the background: as counts into a frame file, at once or held as the run's initial
// background; the run's held frames (BgfRunFrames) and their writers.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "xrayc/fnm_lib.h"

using namespace bgfi;

namespace {

// Rows of the background as counts, rounded, in unsigned 32-bit arithmetic, into a fresh frame
// whose pages each slice is the first to touch.
struct alignas(64) CountsSlice {
    static void entry(void* args) {
        auto* r = static_cast<CountsSlice*>(args);
        const size_t from = static_cast<size_t>(r->from) * r->ncols;
        const size_t to = static_cast<size_t>(r->to) * r->ncols;
        for (size_t j = from; j < to; ++j) r->out[j] = (r->in[j] + 128u) >> 8;
        r->m_bHasResult = true;
    }
    const uint32_t* in = nullptr;
    uint32_t* out = nullptr;
    int from = 0, to = 0, ncols = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

}  // namespace

namespace bgfi {

void writeBackground(const std::string& bgname, const std::string& dflt, const std::string* title,
                     int iformat, bool bRunFrame) {
    const xrayc::XCFrame<unsigned int>* bg = bgfFrame()->frame();
    if (bg == nullptr) throw BgfErrNoBackground(__LINE__);
    auto out = std::make_shared<xrayc::XCFrame<unsigned int>>("", bg->ny(), bg->nx());
    static_cast<xrayc::XCFrameBase&>(*out) = *bg;  // the header and what goes with it
    runSliced<CountsSlice>(bg->ny(), [&](CountsSlice* r, int from, int to) {
        r->in = bg->data();
        r->out = out->data();
        r->from = from;
        r->to = to;
        r->ncols = bg->nx();
    });
    if (title) out->header().put(xrayc::hdrTITLE, *title);
    if (iformat != 100) {
        const float f2[2] = {bgfState().mTTM, bgfState().mRoll};
        out->header().put(xrayc::hdrFILTER2, f2, 2);
    }
    const xrayc::FrameFormat fmt = iformat == 100 ? xrayc::VALLOR : xrayc::KUVOI;
    if (bRunFrame) {
        writeRunFrame(RunInitialBG, bgname, dflt, std::move(out), fmt);
    } else {
        writeFrameFile(bgname, dflt, out.get(), fmt);
    }
}

}  // namespace bgfi

namespace {

// Where a frame file of this name is to be read from: the temporary that holds the run's own
// new frame of that name, its write waited for, else the name itself. *dflt is emptied with a
// temporary, whose name is complete.
std::string heldOrNamed(const std::string& name, std::string* dflt) {
    if (!holdingFrames()) return name;
    std::string full;
    xrayc::fnmTranslate(name, *dflt, &full);
    for (int f = 0; f < RunFrameCount; ++f) {
        xrayc::XCLateCommit& h = heldFrame(static_cast<RunFrame>(f));
        if (!h.pending() || h.target() != full) continue;
        std::string why;
        if (h.settle(&why) != 0) throw BgfErrWrite(__LINE__, full, why);
        dflt->clear();
        return h.tempName();
    }
    return name;
}

}  // namespace

namespace bgfi {

xrayc::XCFile openRunFrame(const std::string& name, const std::string& dflt, std::string* opened,
                           int* ier) {
    std::string d = dflt;
    const std::string src = heldOrNamed(name, &d);
    xrayc::XCFile f = xrayc::fraIOpen(src, d, "rb", opened, ier);
    if (src != name) *opened = name;  // the run's own new frame, still held
    return f;
}

}  // namespace bgfi

void bgfWrite(const std::string& bgname, const std::string& dflt, const std::string* title,
              int iformat) {
    writeBackground(bgname, dflt, title, iformat, false);
}

namespace {

void dropAllHeld() {
    for (int f = 0; f < RunFrameCount; ++f) heldFrame(static_cast<RunFrame>(f)).drop();
}

// Takes step (a settle or a commit) on every held frame in turn; the first that failed, with
// its reason, or an empty target when none did.
HeldFailure eachHeld(int (xrayc::XCLateCommit::*step)(std::string*)) {
    HeldFailure first;
    for (int f = 0; f < RunFrameCount; ++f) {
        xrayc::XCLateCommit& h = heldFrame(static_cast<RunFrame>(f));
        const std::string target = h.target();
        std::string reason;
        if ((h.*step)(&reason) != 0 && first.target.empty()) first = {target, reason};
    }
    return first;
}

}  // namespace

BgfRunFrames::BgfRunFrames() : m_bOwner(!bgfState().mHoldFrames) {
    if (!m_bOwner) return;
    dropAllHeld();
    heldFrames().failed = {};
    bgfState().mHoldFrames = true;
}

BgfRunFrames::~BgfRunFrames() {
    if (!m_bOwner) return;
    dropAllHeld();
    heldFrames().failed = {};
    bgfState().mHoldFrames = false;
}

void BgfRunFrames::settle() {
    // any holder may wait for the writes and report; only the owner drops the frames
    HeldFailure& failed = heldFrames().failed;
    const HeldFailure now = eachHeld(&xrayc::XCLateCommit::settle);
    if (failed.target.empty()) failed = now;
    if (failed.target.empty()) return;
    if (m_bOwner) dropAllHeld();  // the frames go in place together or not at all
    throw BgfErrWrite(__LINE__, failed.target, failed.why);
}

void BgfRunFrames::commit() {
    if (!m_bOwner) return;
    settle();
    // every write is through: what is left is the check and the renames
    const HeldFailure failed = eachHeld(&xrayc::XCLateCommit::commit);
    if (!failed.target.empty()) throw BgfErrWrite(__LINE__, failed.target, failed.why);
}
