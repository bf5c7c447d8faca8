// The running background's state and small services: the process-wide frame, the variance
// scale and the threshold curve, the run's start and end, and the names of its input files.
// The module's one BgfState record (bgf_internal.h) is defined here.
#include "framebg/bgf_lib.h"

#include <fcntl.h>
#include <unistd.h>

#include "framebg/bgf_internal.h"
#include "framebg/dynm_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frn_lib.h"

using namespace bgfi;

namespace {

constinit BgfState s_bgf;

}  // namespace

BgfState& bgfi::bgfState() {
    return s_bgf;
}

void BGFrame::setFrame(std::unique_ptr<xrayc::XCFrame<unsigned int>> p) {
    m_pframe = std::move(p);
    s_bgf.mFractionUpdated = -1.0f;
}

BGFrame* bgfFrame() {
    return &s_bgf.frame;
}

// ---- variance scale and threshold curve ----

float bgfSetVarScale(int n, int m, float fracupd) {
    if (n < 1 || m < 1) return 1.0f;
    const float fn = static_cast<float>(n);
    const float k = (fn - 1.0f) / fn;
    float series = 0.0f;
    float S = 0.0f;
    float kj = 1.0f;
    for (int j = 0; j < m; ++j) {
        S += kj;
        kj *= k;
        if (j < m - 1) {
            series += S * S;
        } else {
            const float t = fn * S;
            series += t * t / (2.0f * fn - 1.0f);
        }
    }
    series /= fn * fn;
    const float nonupd = fn * (1.0f - fracupd);
    const float v = (nonupd > 0.0f && k > 0.0f) ? series * std::pow(k, -nonupd) / m : series / m;
    bgfFrame()->setVarScale(v);
    return v;
}

float bgfGetThreshold(int ist, int istmax, const xrayc::XCVector<float>& threshCurve) {
    const int nbins = threshCurve.nEl();
    if (nbins <= 0) return 0.0f;
    const float* c = threshCurve.data();
    double pixelbin = istmax > 0 ? static_cast<double>(nbins) * std::max(ist - 1, 0) / istmax : 0.0;
    pixelbin = std::clamp(pixelbin, 0.0, static_cast<double>(nbins - 1));
    const int index = static_cast<int>(pixelbin - 0.5);
    if (index < 0) return c[0];
    if (index + 1 >= nbins) return c[nbins - 1];
    const float frac = static_cast<float>(pixelbin - 0.5 - index);
    return frac * c[index + 1] + (1.0f - frac) * c[index];
}

// ---- run and command life ----

void bgfInitializeIntegration() {
    const BGF_FRAMEINFOFUNC reader = s_bgf.mFrameInfo;  // registered once, at start-up
    s_bgf = BgfState{};
    s_bgf.mFrameInfo = reader;
}

void bgfTerm() {
    s_bgf.frame.m_pframe.reset();
    dynmTerm();
}

// ---- input names ----

namespace {

// Opens a file once to learn whether it can be read (the run's own new frame of the name where
// it is still held).
bool canOpen(const std::string& name, const std::string& dflt) {
    try {
        std::string opened;
        int ier = 0;
        xrayc::XCFile f = openRunFrame(name, dflt, &opened, &ier);
        if (ier != 0) return false;
        f.close();
        return true;
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

// Whether an input is a name of a file rather than a keyword ("$STRICT_NEW" is "$NEW" to the
// mask's callers before they get here).
bool namesAFile(const std::string& in) {
    for (const char* kw : {"$DYN", "$NEW", "$NULL", "$OLD", "$LE", "$XA"})
        if (isKeyword(in, kw)) return false;
    return !in.empty();
}

}  // namespace

void bgfCheckNamedInput(const std::string& in, const std::string& ext) {
    if (!namesAFile(in) || isKeyword(in, "$STRICT_NEW")) return;
    std::string name, opened;
    xrayc::fnmMerge(in, ext, &name);
    // asked without opening: a FIFO opened here would wait for its writer, and then again
    // one the user may not read goes on to the frame library's error, which says why
    std::string full;
    xrayc::fnmTranslate(name, "", &full);
    if (xrayc::filExists(name) && ::faccessat(AT_FDCWD, full.c_str(), R_OK, AT_EACCESS) == 0)
        return;
    // an indexed name, or the frame library's error, which names the file
    int ier = 0;
    xrayc::XCFile f = xrayc::fraIOpen(name, "", "rb", &opened, &ier);
    if (ier == 0) {
        f.close();
        return;
    }
    xrayc::FraErrBadInd e(__LINE__);
    e.appMessage(": " + name);
    throw e;
}

bool bgfParseInputName(const std::string& in, int iformat, const std::string& outdir,
                       const std::string& ext, const std::string& frame, std::string* filename,
                       std::string* dflt, bool* bDyn, bool* bExists, bool* fatal) {
    *bDyn = isKeyword(in, "$DYN");
    const bool bMakeNew = in.empty() || *bDyn || isKeyword(in, "$NEW") || isKeyword(in, "$NULL");
    const bool bXA = isKeyword(in, "$XA");
    if (namesAFile(in)) {
        xrayc::fnmMerge(in, ext, filename);
        dflt->clear();
        *fatal = true;
    } else {
        std::string N;
        xrayc::fnmMask(frame, "A", &N);
        const char c = ext.size() > 2 ? static_cast<char>(std::toupper(ext[2])) : ' ';
        const std::string tag = c == 'A' ? "am" : c == 'L' ? "le" : c == 'X' ? "xa" : "ib";
        if (iformat == 100 && xrayc::frnIsQFRM(frame) && N.size() > 8) {
            const size_t cut = N.size() - 8;
            *filename = N.substr(0, cut) + "_" + tag + N.substr(cut) + ".qfrm";
        } else if (iformat == 100 && xrayc::frnHasQFRMExtension(frame)) {
            *filename = tag + "_" + N + ".qfrm";
        } else {
            xrayc::fnmMerge(N, ext, filename);
        }
        *dflt = outdir;
        *fatal = false;
    }
    *bExists = canOpen(*filename, *dflt);
    const LastXA& last = s_bgf.mLastXA;
    if (!*bExists && bXA && !last.m_name.empty()) {
        *filename = last.m_name;
        *dflt = last.m_dflt;
        *bExists = canOpen(*filename, *dflt);
    }
    return bMakeNew;
}
