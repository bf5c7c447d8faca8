// The active-pixel mask of a run: read from a stored file, made from a long exposure or the
// background, the X-ray aperture applied, written, and its inactive pixels flagged.
#include <iomanip>

#include "console/list_lib.h"
#include "framebg/bgf_internal.h"
#include "framebg/bgf_lib.h"
#include "framebg/dynm_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/fnm_lib.h"

using namespace bgfi;

namespace {

constexpr int SPIKE_NSIGMAS = 10;

// The long exposure after a 3 x 3 median: pixels more than 10 sigma above the rolling-ball
// background are replaced by it.
void despike(xrayc::XCFrame<unsigned int>* le) {
    xrayc::imgMedian(le, 1);
    xrayc::XCFrame<unsigned int> smooth("Smoothed Long Exposure", le->ny(), le->nx());
    smooth.header() = le->header();
    xrayc::imgDespikeBall(*le, 6, &smooth);
    uint32_t* p = le->data();
    const uint32_t* s = smooth.data();
    const xrayc::FrmQVarTables& qv = xrayc::frmQVarTables();
    for (int j = 0; j < le->nEl(); ++j) {
        const uint32_t v = p[j];
        float var = 0.0f;
        bool have = true;
        if (v < static_cast<uint32_t>(xrayc::FrmQVarClass::QSIZE)) {
            var = qv.QVar[v];
        } else {
            float cps = 0, varcps = 0;
            have = xrayc::frmVariance(static_cast<float>(v), qv.Qnexp, &var, &cps, &varcps, 1.0f);
        }
        if (have && static_cast<double>(static_cast<int64_t>(v) - static_cast<int64_t>(s[j])) >
                        SPIKE_NSIGMAS * std::sqrt(static_cast<double>(var)))
            p[j] = s[j];
    }
}

// The state that the mask's steps share: the run's background, the resolved mask file and the
// mask being read or made.
struct MaskRun {
    const std::string& framename;
    const std::string& dflt;
    const std::string& outdir;
    const Orientation& ori;
    float swing;
    int median, ishrink;
    std::string* amname;
    std::string* errstr;
    BGF_PUTLINEFUNC PUTLINE;
    BGF_PUTWARNFUNC PUTWARN;
    // "$STRICT_NEW": neither an aperture nor a long exposure may be used
    bool strict = false;
    xrayc::XCFrame<unsigned int>* bg = nullptr;
    int iformat = 0, nrows = 0, ncols = 0;
    std::unique_ptr<xrayc::XCFrame<unsigned char>> mask{};
    float thresh = 0.0f;
    // the mask file, its default, and what its input name asks for
    std::string F{}, D{};
    bool bDyn = false, fatal = false;
};

// The header and the frame both of the run's size.
template <class T>
bool runSize(const xrayc::XCFrame<T>& f, int nrows, int ncols) {
    return sizeIs(f.header(), nrows, ncols) && f.nx() == ncols && f.ny() == nrows;
}

// Reads a frame the new mask is made with; errstr names the file while it is read.
void readMaskSource(MaskRun& m, const std::string& name, const std::string& dflt,
                    xrayc::XCFrame<unsigned int>* f) {
    *m.errstr = name;
    *m.errstr = readFrameFile(name, dflt, f);
    m.PUTLINE("   " + *m.errstr);
}

std::unique_ptr<xrayc::XCFrame<unsigned char>> newMaskFrame(int nrows, int ncols) {
    return std::make_unique<xrayc::XCFrame<unsigned char>>("Active Pixel Mask", nrows, ncols);
}

// The background's format and size; the geometry learns the beam centre and the frame size.
void takeBackground(MaskRun& m) {
    m.bg = bgfFrame()->frame();
    if (m.bg == nullptr) throw BgfErrFrameAlloc(__LINE__);
    const xrayc::XCHdr& bh = m.bg->header();
    m.iformat = bh.geti(xrayc::hdrFORMAT);
    m.nrows = bh.geti(xrayc::hdrNROWS);
    m.ncols = bh.geti(xrayc::hdrNCOLUMNS);
    if (m.nrows != m.bg->ny() || m.ncols != m.bg->nx()) throw BgfErrNoBackground(__LINE__);
    coordSetUnwarpedBeamCenter(static_cast<float>(m.ori.beamxu()),
                               static_cast<float>(m.ori.beamyu()));
    coordSetFrameSize(m.nrows, m.ncols);
}

// Whether the input asks for a new mask; the file name goes to errstr and amname.
bool resolveMaskName(MaskRun& m, const std::string& input) {
    bool bExists = false;
    const bool bMakeNew = bgfParseInputName(input, m.iformat, m.outdir, "._am", m.framename, &m.F,
                                            &m.D, &m.bDyn, &bExists, &m.fatal);
    *m.errstr = m.F;
    *m.amname = m.F;
    return bMakeNew;
}

// The static mask made beside dynamic masks starts all active: threshold 0.
void setUpDynamicMasks(MaskRun& m, bool* bUseDynamic, double timeout) {
    std::string name;
    *bUseDynamic =
        dynmInit(m.framename, m.outdir, m.nrows, m.ncols, &name, m.errstr, m.PUTLINE, timeout);
    if (!*bUseDynamic) throw BgfErrDynNotFound(__LINE__);
    m.PUTLINE("Dynamic masks will be used, starting with " + name);
    m.thresh = 0.0f;
}

// Reads the stored mask; false when a new one must be made instead. A mask of the right size is
// limited to the inscribed circle on circular detectors.
bool readStoredMask(MaskRun& m) {
    std::string opened;
    int ier = 0;
    xrayc::XCFile f;
    bool open = false;
    try {
        f = openRunFrame(m.F, m.D, &opened, &ier);
        open = ier == 0;
    } catch (const xrayc::XCErr&) {
        if (m.fatal) throw;
    }
    if (!open) {
        if (m.fatal && ier != 0) throw xrayc::FraErrBadInd(__LINE__);
        m.PUTWARN(3, true, "INFO:  Can't open " + m.F + ". Making new ._am file.");
        return false;
    }
    *m.errstr = opened;
    m.mask->read(f, false);
    xrayc::fraClose(f);
    m.PUTLINE(" ");
    m.PUTLINE("Active pixel mask read from " + opened);
    if (runSize(*m.mask, m.nrows, m.ncols)) {
        if (m.bg->header().isCircular()) {
            m.PUTLINE("Existing active pixel mask will be limited to inscribed circle");
            clearOutsideCircle(m.mask.get(), m.nrows, m.ncols);
        }
        return true;
    }
    if (m.fatal) throw BgfErrSizeAM(__LINE__);
    *m.errstr = "Existing active pixel mask is wrong size.  Making new one.";
    m.PUTWARN(3, true, *m.errstr);
    m.mask = newMaskFrame(m.nrows, m.ncols);
    return false;
}

// The aperture frame found beside the run's frames, none when there is none or it may not be
// used; the last aperture opened is remembered for later runs.
std::unique_ptr<xrayc::XCFrame<unsigned int>> readAperture(MaskRun& m, const std::string& merged) {
    std::string xaF, xaD;
    bool xDyn, xExists, xFatal;
    bgfParseInputName("$XA", m.iformat, merged, "._xa", m.framename, &xaF, &xaD, &xDyn, &xExists,
                      &xFatal);
    if (!xExists || m.strict) return nullptr;
    m.PUTLINE("Active area will be limited according to x-ray aperture file:");
    auto xa = std::make_unique<xrayc::XCFrame<unsigned int>>("X-ray Aperture", m.nrows, m.ncols);
    readMaskSource(m, xaF, xaD, xa.get());
    bgfState().mLastXA = LastXA{xaF, xaD};
    if (!runSize(*xa, m.nrows, m.ncols)) throw BgfErrSizeXA(__LINE__);
    return xa;
}

// Makes the new mask from the background, or from the despiked long exposure when one is found
// (which may also be written out smoothed); true when it was limited to the inscribed circle.
bool makeMaskFromImage(MaskRun& m, const std::string& merged,
                       const xrayc::XCFrame<unsigned int>* xa) {
    std::string leF, leD;
    bool lDyn, lExists, lFatal;
    bgfParseInputName("$LE", m.iformat, merged, "._le", m.framename, &leF, &leD, &lDyn, &lExists,
                      &lFatal);
    bool bCircular = false;
    if (!lExists || m.strict) {
        bgfMakeNewMask(m.bg, xa, false, m.nrows, m.ncols, m.ori, m.swing, m.thresh, m.median,
                       m.ishrink, m.mask.get(), &bCircular);
        return bCircular;
    }
    m.PUTLINE("New active pixel mask will be made from long exposure:");
    xrayc::XCFrame<unsigned int> le("Initial Long Exposure", m.nrows, m.ncols);
    readMaskSource(m, leF, leD, &le);
    if (!runSize(le, m.nrows, m.ncols)) throw BgfErrSizeLE(__LINE__);
    despike(&le);
    bgfMakeNewMask(&le, xa, true, m.nrows, m.ncols, m.ori, m.swing, m.thresh, m.median, m.ishrink,
                   m.mask.get(), &bCircular);
    int wr = 0;
    if (xrayc::envGetAsInt("ZENT$WRITE_SMOOTHED_LE", &wr) == 0 && wr != 0) {
        writeFrameFile("smoothed.qfrm", "", &le, xrayc::VALLOR);
        m.PUTLINE("Smoothed LE frame written to smoothed.qfrm");
    }
    return bCircular;
}

void writeNewMask(MaskRun& m) {
    *m.errstr = m.F;
    *m.amname = m.F;
    xrayc::XCHdr& mh = m.mask->header();
    mh.put(xrayc::hdrNPIXELBYTES, 1);
    mh.put(xrayc::hdrTITLE, std::string("Active Pixel Mask"));
    mh.put(xrayc::hdrTYPE, std::string("ACTIVE MASK"));
    mh.put(xrayc::hdrPROGRAM, std::string(PgmProgramName));
    mh.put(xrayc::hdrNOVERFLOWS, 0);
    if (m.iformat != 100) {
        const float f2[2] = {bgfState().mTTM, bgfState().mRoll};
        mh.put(xrayc::hdrFILTER2, f2, 2);
    }
    const xrayc::FrameFormat fmt = m.iformat == 100 ? xrayc::VALLOR : xrayc::KUVOI;
    // the writer takes a copy: the mask goes on being read here
    writeRunFrame(RunMask, m.F, m.D, std::make_shared<xrayc::XCFrame<unsigned char>>(*m.mask), fmt);
    m.PUTLINE(runFrameWritten("Active pixel mask", m.F));
}

// A new mask: the aperture and the long exposure are named from the frame and looked for beside
// it; the aperture is released before the mask is written.
void makeNewMask(MaskRun& m) {
    std::string others, merged;
    xrayc::fnmMask(m.framename, "A.B", &others, true);
    xrayc::fnmMerge(others, m.dflt, &merged);
    std::unique_ptr<xrayc::XCFrame<unsigned int>> xa = readAperture(m, merged);
    const bool bCircular = makeMaskFromImage(m, merged, xa.get());
    xa.reset();
    if (bCircular) m.PUTLINE("New active pixel mask will be limited to inscribed circle");
    writeNewMask(m);
}

// Rows of the background whose pixels the mask holds inactive get bit 31; the slice counts them.
struct alignas(64) InactiveRowsSlice {
    static void entry(void* args) {
        auto* r = static_cast<InactiveRowsSlice*>(args);
        const size_t to = static_cast<size_t>(r->to) * r->ncols;
        size_t n = 0;
        for (size_t j = static_cast<size_t>(r->from) * r->ncols; j < to; ++j)
            if (r->mk[j] == 0) {
                r->b[j] |= 0x80000000u;
                ++n;
            }
        r->inactive = n;
        r->m_bHasResult = true;
    }

    const unsigned char* mk = nullptr;
    uint32_t* b = nullptr;
    int ncols = 0, from = 0, to = 0;
    size_t inactive = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// Bit 31 of the background marks the inactive pixels; the active fraction is reported.
void flagInactivePixels(const MaskRun& m) {
    const size_t npix = static_cast<size_t>(m.nrows) * m.ncols;
    const int n =
        runSliced<InactiveRowsSlice>(m.nrows, [&](InactiveRowsSlice* r, int from, int to) {
            r->mk = m.mask->data();
            r->b = m.bg->data();
            r->ncols = m.ncols;
            r->from = from;
            r->to = to;
        });
    size_t inactive = 0;
    for (int k = 0; k < n; ++k) inactive += workerRecords<InactiveRowsSlice>()[k].inactive;
    const double frac =
        std::max(0.0, 1.0 - static_cast<double>(inactive) / static_cast<double>(npix));
    std::ostringstream os;
    os << "Fraction of mask marked active:" << std::setw(8) << std::setprecision(4) << frac;
    m.PUTLINE(os.str());
    if (frac < 0.5) {
        m.PUTLINE("");
        m.PUTWARN(2, false, "WARNING: active area is less than half the frame.");
        m.PUTWARN(2, true, "Please check the mask to make sure it's correct.");
        m.PUTLINE("");
    }
}

}  // namespace

int bgfActiveMask(const std::string& framename, const std::string& dflt, const std::string& outdir,
                  std::string* amname, const Orientation& ori, float swing, float actthresh_in,
                  int median, int ishrink, bool* bUseDynamic, std::string* errstr,
                  BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN, double timeout) {
    errstr->clear();
    MaskRun m{.framename = framename,
              .dflt = dflt,
              .outdir = outdir,
              .ori = ori,
              .swing = swing,
              .median = median,
              .ishrink = ishrink,
              .amname = amname,
              .errstr = errstr,
              .PUTLINE = PUTLINE,
              .PUTWARN = PUTWARN};
    std::string input = *amname;
    m.strict = isKeyword(input, "$STRICT_NEW");
    if (m.strict) input = "$NEW";
    takeBackground(m);
    m.mask = newMaskFrame(m.nrows, m.ncols);
    m.thresh = actthresh_in;
    const bool bMakeNew = resolveMaskName(m, input);
    if (m.bDyn) setUpDynamicMasks(m, bUseDynamic, timeout);
    if (bMakeNew || !readStoredMask(m)) makeNewMask(m);
    flagInactivePixels(m);
    errstr->clear();
    return 0;
}
