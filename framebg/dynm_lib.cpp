// The dynamic masks of a run: the mask series, read frame by frame. The module's state is the one
// DynmState record below, written only by the dynm* functions.
#include "framebg/dynm_lib.h"

#include <algorithm>
#include <memory>
#include <new>

#include "console/list_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "DYNM";
constexpr int Ifacility = 2013;
constexpr int iDbgLevel = 10;

class DynmErr : public xrayc::XCErr {
  public:
    DynmErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(Ifacility, ier, msg, Facility, line, iDbgLevel) {}
};

class DynmErrFrameAlloc : public DynmErr {
  public:
    explicit DynmErrFrameAlloc(int line)
        : DynmErr(1, line, "Not enough memory for dynamic mask frame") {
        setNoMemory();
    }
};

class DynmErrFrameSize : public DynmErr {
  public:
    explicit DynmErrFrameSize(int line)
        : DynmErr(2, line, "Dynamic mask size does not match frame size") {}
};

class DynmErrMaskNotFound : public DynmErr {
  public:
    DynmErrMaskNotFound(int line, const std::string& name)
        : DynmErr(3, line, "Dynamic mask not found: ") {
        appMessage(name);
    }
};

// The dynamic masks' state: the loaded mask and where the series stands. Written by dynmInit
// (made afresh), dynmReadNextMask, dynmReReadFirstMask and dynmTerm (released).
struct DynmState {
    std::unique_ptr<xrayc::XCFrame<unsigned char>> mpDynMaskFrame;
    std::string mFirstMaskName;
    std::string mCurrentMaskName;
    int mNRows = 0;
    int mNCols = 0;
    double mTimeout = 0.0;
};
constinit DynmState s_dynm;

// Seconds between looks for a mask that is not written yet.
constexpr double kPollSeconds = 2.0;

void makeMaskFrame() {
    try {
        s_dynm.mpDynMaskFrame = std::make_unique<xrayc::XCFrame<unsigned char>>(
            "Dynamic Mask", s_dynm.mNRows, s_dynm.mNCols);
    } catch (const std::bad_alloc&) {
        throw DynmErrFrameAlloc(__LINE__);
    }
}

// Reads an open mask file into the mask frame after checking its size from the header; a
// mask of another size, or one that cannot be read, is dropped (no mask is loaded then), since
// a merge must never read past the mask.
void readCheckedMask(xrayc::XCFile& f) {
    try {
        s_dynm.mpDynMaskFrame->readHeader(f);
        const xrayc::XCHdr& h = s_dynm.mpDynMaskFrame->header();
        if (h.geti(xrayc::hdrNROWS) != s_dynm.mNRows || h.geti(xrayc::hdrNCOLUMNS) != s_dynm.mNCols)
            throw DynmErrFrameSize(__LINE__);
        f.seek(0, xrayc::XCFile::beg);
        s_dynm.mpDynMaskFrame->read(f, false);
    } catch (...) {
        s_dynm.mpDynMaskFrame.reset();
        throw;
    }
}

// Opens the mask for reading, waiting for it like a frame still being written: a look every
// two seconds until the time-out has passed.
bool openWaiting(const std::string& name, xrayc::XCFile* f) {
    const double start = xrayc::timSecnds(0.0);
    bool told = false;
    for (;;) {
        try {
            *f = xrayc::fraOpen(name, "", "rb");
            return true;
        } catch (const xrayc::XCErr&) {
        }
        const double elapsed = xrayc::timSecnds(start);
        if (elapsed >= s_dynm.mTimeout) return false;
        if (!told) {
            listPutCons("Waiting for " + name + "...\r");
            told = true;
        }
        xrayc::timSuspend(std::min(kPollSeconds, s_dynm.mTimeout - elapsed));
    }
}

}  // namespace

void dynmFrameNameToMaskName(const std::string& file, const std::string& dflt, std::string* sName1,
                             std::string* sName2) {
    std::string merged, base, ext, ver;
    xrayc::fnmMerge(file, dflt, &merged);
    xrayc::fnmGetPart(merged, xrayc::NAME, &base);
    xrayc::fnmGetPart(merged, xrayc::EXTENSION, &ext);
    xrayc::fnmGetPart(merged, xrayc::VERSION, &ver);
    // The rest of the name around its base: node, drive, directory before; extension and
    // version after.
    const std::string tail = ext + ver;
    const std::string head = merged.substr(0, merged.size() - tail.size() - base.size());
    auto withBase = [&](const std::string& b) { return head + b + tail; };

    sName2->clear();
    if (xrayc::frnHasQFRMExtension(merged)) {
        if (xrayc::frnIsQFRM(merged) && base.size() > 8) {
            const size_t cut = base.size() - 8;
            *sName1 = withBase(base.substr(0, cut) + "_dm" + base.substr(cut));
        } else {
            *sName1 = withBase("dm_" + base);
        }
        return;
    }
    *sName1 = withBase("dm_" + base);
    // An older series name shorter than two characters has no second candidate.
    if (base.size() >= 2) *sName2 = withBase("dmask_" + base.substr(base.size() - 2));
}

bool dynmInit(const std::string& file, const std::string& dflt, int nrows, int ncols,
              std::string* name, std::string* errstr, BGF_PUTLINEFUNC PUTLINE, double timeout) {
    s_dynm = DynmState{};
    errstr->clear();
    s_dynm.mNRows = nrows;
    s_dynm.mNCols = ncols;
    s_dynm.mTimeout = timeout;

    std::string sName1, sName2, sName3, sName4;
    dynmFrameNameToMaskName(file, dflt, &sName1, &sName2);

    std::string translated, dir, others, inDm;
    xrayc::fnmTranslate(file, dflt, &translated);
    xrayc::fnmGetPart(translated, xrayc::DIR, &dir);
    std::string maskDir;
    if (dir.empty())
        maskDir = "dm/";
    else if (dir.back() == '\\')
        maskDir = dir + "dm\\";
    else if (dir.back() == '/')
        maskDir = dir + "dm/";
    else
        maskDir = dir + "/dm/";
    xrayc::fnmMask(translated, "A/", &others, true);
    xrayc::fnmMerge(others, maskDir, &inDm);
    dynmFrameNameToMaskName(inDm, "", &sName3, &sName4);

    struct Try {
        const std::string* name;
        const std::string* dflt;
    };
    const std::string none;
    const Try tries[4] = {{&sName1, &dflt}, {&sName3, &none}, {&sName2, &dflt}, {&sName4, &none}};
    xrayc::XCFile f;
    bool opened = false;
    for (const Try& t : tries) {
        if (t.name->empty()) return false;
        std::string shown;
        xrayc::fnmTranslate(*t.name, *t.dflt, &shown);
        if (PUTLINE) PUTLINE("Checking for dynamic mask " + shown);
        try {
            f = xrayc::fraOpen(*t.name, *t.dflt, "rb");
            opened = true;
            break;
        } catch (const xrayc::XCErr&) {
        }
    }
    if (!opened) return false;
    *errstr = f.getFilename();

    makeMaskFrame();
    readCheckedMask(f);
    s_dynm.mFirstMaskName = f.getFilename();
    *name = s_dynm.mFirstMaskName;
    xrayc::frnNextName(s_dynm.mFirstMaskName, &s_dynm.mCurrentMaskName, false);
    errstr->clear();
    xrayc::fraClose(f);
    return true;
}

bool dynmReadNextMask() {
    if (!s_dynm.mpDynMaskFrame) return false;
    xrayc::XCFile f;
    if (!openWaiting(s_dynm.mCurrentMaskName, &f)) {
        s_dynm.mpDynMaskFrame.reset();
        throw DynmErrMaskNotFound(__LINE__, s_dynm.mCurrentMaskName);
    }
    readCheckedMask(f);
    xrayc::fraClose(f);
    std::string next;
    xrayc::frnNextName(s_dynm.mCurrentMaskName, &next, false);
    s_dynm.mCurrentMaskName = next;
    return true;
}

bool dynmReReadFirstMask() {
    s_dynm.mCurrentMaskName = s_dynm.mFirstMaskName;
    return dynmReadNextMask();
}

bool dynmMergeIfAvailable(xrayc::XCFrame<unsigned int>* frame) {
    if (!s_dynm.mpDynMaskFrame || frame == nullptr) return false;
    const unsigned char* m = s_dynm.mpDynMaskFrame->data();
    unsigned int* p = frame->data();
    const size_t n = std::min(static_cast<size_t>(s_dynm.mpDynMaskFrame->nEl()),
                              static_cast<size_t>(frame->nEl()));
    for (size_t j = 0; j < n; ++j)
        if (m[j] == 0) p[j] = 0xFFFFFFFFu;
    return true;
}

bool dynmIsAvailable() {
    return s_dynm.mpDynMaskFrame != nullptr;
}

xrayc::XCFrame<unsigned char>* dynmFrame() {
    return s_dynm.mpDynMaskFrame.get();
}

void dynmTerm() {
    s_dynm = DynmState{};
}
