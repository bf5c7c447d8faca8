// Writing the background: as counts into a frame file, at once or by a late commit that
// BgfLateWrites settles at the end of an INTEGRATE run.
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"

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
                     int iformat, xrayc::XCLateCommit* late) {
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
    if (late != nullptr) {
        writeFrameFileLate(bgname, dflt, std::move(out), fmt, *late);
    } else {
        writeFrameFile(bgname, dflt, out.get(), fmt);
    }
}

}  // namespace bgfi

void bgfWrite(const std::string& bgname, const std::string& dflt, const std::string* title,
              int iformat) {
    writeBackground(bgname, dflt, title, iformat, nullptr);
}

BgfLateWrites::BgfLateWrites() {
    bgfState().mLateWrites = true;
}

BgfLateWrites::~BgfLateWrites() {
    try {
        settle();
    } catch (...) {
        // left by a run that has already failed
    }
    bgfState().mLateWrites = false;
}

void BgfLateWrites::settle() {
    std::string failed, why;
    for (int f = 0; f < LateFiles; ++f) {
        xrayc::XCLateCommit& c = lateCommit(static_cast<LateFile>(f));
        std::string reason;
        if (c.settle(&reason) != 0 && failed.empty()) {
            failed = c.target();
            why = reason;
        }
    }
    if (!failed.empty()) throw BgfErrWrite(__LINE__, failed, why);
}
