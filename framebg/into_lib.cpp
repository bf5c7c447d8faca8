#include "framebg/into_lib.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "geometry/physchar.h"
#include "shell/cfgcmd.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "INTO";
constexpr int Ifacility = 2015;
constexpr int iDbgLevel = 1;

class IntoErr : public xrayc::XCErr {
  public:
    IntoErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(Ifacility, ier, msg, Facility, line, iDbgLevel) {}
};

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The errors that name the frame: its name reduced to name and extension.
class IntoErrFrame : public IntoErr {
  public:
    IntoErrFrame(int ier, int line, const std::string& msg, const xrayc::XCHdr& h)
        : IntoErr(ier, line, msg) {
        appMessage(frameName(h));
    }
    static std::string frameName(const xrayc::XCHdr& h) {
        std::string name, out;
        try {
            name = trim(h.gets(xrayc::hdrFILENAME));
        } catch (const xrayc::XCErr&) {
        }
        xrayc::fnmMask(name, "A.B", &out);
        return out;
    }
};

#define INTO_FRAME_ERR(Name, Num, Text)                                             \
    class Name : public IntoErrFrame {                                              \
      public:                                                                       \
        Name(int line, const xrayc::XCHdr& h) : IntoErrFrame(Num, line, Text, h) {} \
    };
INTO_FRAME_ERR(IntoErrPcm9999, 4, "Pixels/cm set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrCmg9999, 5, "Cm-to-grid set to -9999 but not found in frame")
INTO_FRAME_ERR(IntoErrRdn9999, 6, "Readnoise set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrEad9999, 7, "e/ADU set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrEph9999, 8, "e/photon set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrBsp9999, 9, "Brass-plate spacing set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrOff9999, 10, "Exposure offset set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrFsc9999, 11, "Full scale set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrTyp9999, 12, "Detector type set to -9999 but not found in frame ")
INTO_FRAME_ERR(IntoErrFscTooLow, 13, "Full scale set to -9999; value below 3000 in frame ")
#undef INTO_FRAME_ERR

class IntoErrBadShutterless : public IntoErr {
  public:
    explicit IntoErrBadShutterless(int line)
        : IntoErr(14, line,
                  "Number of shutterless skewness parameters not equal to number of mosaic "
                  "tiles in header") {}
};

IntAxis mOverrideAxis = UNDEFINED;
float mOverrideAngles[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
float mOverrideWidth = -9999.0f;
float mOverrideTime = -9999.0f;
int mOverrideNExp = -9999;
int mOverrideFrameNo = 0;

// Every override but the axis counts as not set below -9990.
bool isSet(float v) {
    return v >= -9990.0f;
}

int axisHeld(int a) {
    return a < OMG ? OMG : (a > PHI ? PHI : a);
}

constexpr float kUnityTol = 1.1920929e-6f;

// The first real of LINEAR, 1 when it cannot be read.
float linearScale(const xrayc::XCHdr& h) {
    float v[2] = {1.0f, 0.0f};
    try {
        if (h.get(xrayc::hdrLINEAR, v, 2) < 1) return 1.0f;
    } catch (const xrayc::XCErr&) {
        return 1.0f;
    }
    return v[0];
}

bool isUnity(float s) {
    return std::fabs(s) < kUnityTol || std::fabs(s - 1.0f) < kUnityTol;
}

// The header's full scale: divided by the linear scale, by the exposures for instrument-server
// frames, rounded half away from zero; it must exceed 3000.
int fullScaleFromHeader(const xrayc::XCHdr& h, float scale) {
    float full = 0.0f;
    try {
        full = h.decodeFullScale();
    } catch (const xrayc::XCErr&) {
        throw IntoErrFsc9999(__LINE__, h);
    }
    if (!(full >= 1e-5f)) throw IntoErrFsc9999(__LINE__, h);
    double f = full;
    if (!isUnity(scale)) f /= scale;
    int nexp = 1;
    try {
        if (h.get(xrayc::hdrNEXP, &nexp, 1) < 1) nexp = 1;
    } catch (const xrayc::XCErr&) {
        nexp = 1;
    }
    // an exposure count below 1 cannot divide: one exposure
    if (nexp < 1) nexp = 1;
    if (h.isVKT() || h.isZUQ() || h.isVintrel()) f /= nexp;
    const double r = std::round(f);
    if (r <= 3000.0) throw IntoErrFscTooLow(__LINE__, h);
    return r >= 2147483647.0 ? 2147483647 : static_cast<int>(r);
}

int roundEven(double x) {
    return static_cast<int>(std::nearbyint(x));
}

bool startsWithNoCase(const std::string& s, const char* head, size_t n) {
    return s.size() >= n && xrayc::strCompare(s.substr(0, n), head, true, INT_MAX) == 0;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace

void intoSetFrameOverrides(IntAxis iaxis, const float* angles, float width, float time, int nexp) {
    mOverrideAxis = iaxis;
    for (int k = 0; k < 4; ++k) mOverrideAngles[k] = angles[k];
    mOverrideWidth = width;
    mOverrideTime = time;
    mOverrideNExp = nexp;
}

void intoGetFrameOverrides(IntAxis* iaxis, float* angles, float* width, float* time, int* nexp) {
    *iaxis = mOverrideAxis;
    for (int k = 0; k < 4; ++k) angles[k] = mOverrideAngles[k];
    *width = mOverrideWidth;
    *time = mOverrideTime;
    *nexp = mOverrideNExp;
}

void intoInitFrameNumber() {
    mOverrideFrameNo = 0;
}

void intoIncrementFrameNumber() {
    ++mOverrideFrameNo;
}

void intoApplyAdvancedMenuOverrides(xrayc::XCHdr* h) {
    if (mOverrideAxis != UNDEFINED) h->put(xrayc::hdrAXIS, axisHeld(mOverrideAxis));
    if (isSet(mOverrideWidth)) {
        h->put(xrayc::hdrINCREMENT, mOverrideWidth);
        h->put(xrayc::hdrRANGE, std::fabs(mOverrideWidth));
    }
    if (isSet(mOverrideTime)) h->put(xrayc::hdrCUMULATIVE, mOverrideTime);
    if (isSet(static_cast<float>(mOverrideNExp))) {
        int v[5] = {0, 0, 0, 0, 0};
        const int n = h->get(xrayc::hdrNEXP5, v, 5);
        v[0] = mOverrideNExp;
        if (n <= 1)
            h->put(xrayc::hdrNEXP, v, 1);
        else if (n == 2)
            h->put(xrayc::hdrNEXP2, v, 2);
        else
            h->put(xrayc::hdrNEXP5, v, 5);
    }
    bool any = false;
    for (float a : mOverrideAngles) any |= isSet(a);
    if (!any) return;
    float ang[4] = {0, 0, 0, 0};
    h->get(xrayc::hdrANGLES, ang, 4);
    float width = 0.0f;
    h->get(xrayc::hdrINCREMENT, &width, 1);
    int axis = OMG;
    h->get(xrayc::hdrAXIS, &axis, 1);
    const bool phiscan = axisHeld(axis) == PHI;
    const int scan = phiscan ? 2 : 1;  // index of the scan angle among 2-theta, omega, phi, chi
    for (int k = 0; k < 4; ++k) {
        if (!isSet(mOverrideAngles[k])) continue;
        ang[k] = mOverrideAngles[k];
        if (k == scan) ang[k] += static_cast<float>(mOverrideFrameNo) * width;
    }
    h->put(xrayc::hdrANGLES, ang, 4);
}

int intoGetFullScaleFromHeader(const xrayc::XCHdr& h, float* fscale) {
    *fscale = 1.0f;
    xrayc::FrmDetType type;
    xrayc::frmGetEsdParams(&type, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (type == xrayc::FRM_MULTIWIRE || type == xrayc::FRM_MIRAL) return 2147483647;
    const float scale = linearScale(h);
    *fscale = scale;
    const int cfg = cfgcmdGetAsInt("/FULLSCALE");
    if (cfg < -9990) return fullScaleFromHeader(h, scale);
    if (isUnity(scale)) return cfg;
    return roundEven(cfg / static_cast<double>(scale));
}

void intoApplyCFGCOMOverridesFromHeader(const xrayc::XCHdr& h, BGF_PUTLINEFUNC PUTLINE) {
    xrayc::FrmDetType type;
    float rn = 0, ea = 0, ep = 0;
    int bias = 0, full = 0;
    xrayc::frmGetEsdParams(&type, &rn, &ea, &ep, &bias, &full);
    float pixPerCm = xrayc::frmGetPixelsPerCm();
    float cmToGrid = xrayc::frmGetCmToGrid();
    PhysChar* det = physCurrentDetector();
    float brass = det->m_fBrassSpacing;
    bool changed = false;

    det->init(type);
    det->syncFromCFGCOM();

    std::string dettype;
    bool haveDettype = true;
    try {
        dettype = h.gets(xrayc::hdrDETTYPE);
    } catch (const xrayc::XCErr&) {
        haveDettype = false;
    }
    const bool typeFromHeader = cfgcmdGetAsInt("/DETECTOR") == -9999;
    if (typeFromHeader) {
        if (!haveDettype || trim(dettype).empty()) throw IntoErrTyp9999(__LINE__, h);
        det->parseDetectorType(dettype);
        type = det->getDetType();
        changed = true;
    }

    int n = 0;
    float hpix = 0, hgrid = 0, hbrass = 0, hwin = 0;
    bool circ = false, timing = false;
    std::string model;
    try {
        n = h.decodeDettype(&model, &hpix, &hgrid, &circ, &hbrass, &hwin, &timing);
    } catch (const xrayc::XCErr&) {
        n = 0;
    }
    if (n < 0) n = 0;
    auto fromHeader = [](const char* key) { return cfgcmdGetAsReal(key) < -9990.0; };

    if (fromHeader("/BRASS_SPACING")) {
        if (n < 5) throw IntoErrBsp9999(__LINE__, h);
        brass = hbrass;
        det->m_fBrassSpacing = hbrass;
        changed = true;
    }
    if (fromHeader("/PIXPERCM")) {
        if (n < 2) throw IntoErrPcm9999(__LINE__, h);
        pixPerCm = hpix;
        det->m_fPixPerCm = hpix;
        changed = true;
    }
    if (fromHeader("/CMTOGRID")) {
        if (n < 3) throw IntoErrCmg9999(__LINE__, h);
        cmToGrid = hgrid;
        det->m_fCmToGrid = hgrid;
        changed = true;
    }
    const float scale = linearScale(h);
    const bool unity = isUnity(scale);
    det->m_fLinearScale = unity ? 1.0f : scale;

    float ccd[5] = {0, 0, 0, 0, 0};
    bool haveCcd = false;
    try {
        haveCcd = h.get(xrayc::hdrCCDPARM, ccd, 5) >= 3;
    } catch (const xrayc::XCErr&) {
        haveCcd = false;
    }

    if (fromHeader("/READNOISE")) {
        if (type == xrayc::FRM_MIRAL) {
            rn = PhysChar(xrayc::FRM_MIRAL).getDefaultReadnoise();
        } else {
            if (!haveCcd) throw IntoErrRdn9999(__LINE__, h);
            rn = ccd[0];
        }
        det->m_fReadnoise = rn;
        changed = true;
    }
    if (fromHeader("/EPERADU")) {
        if (!haveCcd) throw IntoErrEad9999(__LINE__, h);
        ea = unity ? ccd[1] : ccd[1] * scale;
        det->m_fEPerADU = ea;
        changed = true;
    } else if (!unity) {
        ea = static_cast<float>(cfgcmdGetAsReal("/EPERADU")) * scale;
        det->m_fEPerADU = ea;
        changed = true;
    }
    if (fromHeader("/EPERPHOTON")) {
        if (!haveCcd) throw IntoErrEph9999(__LINE__, h);
        ep = ccd[2];
        det->m_fEPerPhoton = ep;
        changed = true;
    }
    const int cfgBias = cfgcmdGetAsInt("/BIAS");
    if (cfgBias < -9990) {
        int v[5] = {0, 0, 0, 0, 0};
        try {
            h.get(xrayc::hdrNEXP5, v, 5);
        } catch (const xrayc::XCErr&) {
            throw IntoErrOff9999(__LINE__, h);
        }
        // the bias is per exposure: a count of exposures below 1 cannot give it
        if (v[0] <= 0) throw IntoErrOff9999(__LINE__, h);
        double b = static_cast<double>(v[2]) / v[0];
        if (!unity) b /= scale;
        bias = static_cast<int>(std::round(b));
        det->m_iBaselinePerExposure = bias;
        changed = true;
    } else if (!unity) {
        bias = roundEven(cfgBias / static_cast<double>(scale));
        det->m_iBaselinePerExposure = bias;
        changed = true;
    }
    const int cfgFull = cfgcmdGetAsInt("/FULLSCALE");
    if (cfgFull < -9990) {
        full = fullScaleFromHeader(h, scale);
        det->m_iFullscale = full;
        changed = true;
    } else if (!unity) {
        full = roundEven(cfgFull / static_cast<double>(scale));
        det->m_iFullscale = full;
        changed = true;
    }

    // tile layout
    int nx = cfgcmdGetXMosaic(), ny = cfgcmdGetYMosaic();
    int hcols = 0, htx = 1, ndx = 0, hrows = 0, hty = 1, ndy = 0;
    float dzdx[32], dzdy[32];
    h.decodeCols(&hcols, &htx, &ndx, dzdx, 32);
    h.decodeRows(&hrows, &hty, &ndy, dzdy, 32);
    const bool four = haveDettype && startsWithNoCase(dettype, "CCD-DVN-ARR", 11);
    if (four) htx = hty = 2;
    if (nx == -9999 || four) {
        nx = htx;
        cfgcmdSetXMosaicOverride(htx, four);
    }
    if (ny == -9999 || four) {
        ny = hty;
        cfgcmdSetYMosaicOverride(hty, four);
    }
    det->setUpMosaic(nx, ny, hcols, hrows, nullptr, nullptr);
    if (ndx > 0) {
        if (ndx != nx * ny || ndy != nx * ny) throw IntoErrBadShutterless(__LINE__);
        det->setUpShutterless(nx, ny, dzdx, dzdy);
    }

    if (changed) {
        xrayc::frmSetPixelsPerCm(pixPerCm, cmToGrid);
        if (type == xrayc::FRM_MULTIWIRE || type == xrayc::FRM_MIRAL)
            xrayc::frmSetEsdParams(type, type == xrayc::FRM_MULTIWIRE ? 0.0f : rn, 1.0f, 1.0f, 0,
                                   1073741823);
        else
            xrayc::frmSetEsdParams(type, rn, ea, ep, bias, full);
        det->m_fBrassSpacing = brass;
    }
    if (!PUTLINE) return;

    std::string frame = IntoErrFrame::frameName(h);
    const std::string fromFrame = frame.empty() ? "from frame header" : "from frame " + frame;
    auto source = [&](const char* key, bool intKey) {
        const bool hdr = intKey ? cfgcmdGetAsInt(key) < -9990 : cfgcmdGetAsReal(key) < -9990.0;
        return hdr ? fromFrame : std::string("from CONFIGURE menu");
    };
    auto sourceOf9999 = [&](const char* key) {
        return cfgcmdGetAsInt(key) == -9999 ? fromFrame : std::string("from CONFIGURE menu");
    };
    PUTLINE(PhysChar(type).m_sFriendlyName + " DETECTOR PARAMETERS ------------");
    PUTLINE(format("Detector type = %d was obtained ", static_cast<int>(type)) +
            sourceOf9999("/DETECTOR"));
    if (type == xrayc::FRM_TRELMCCD || type == xrayc::FRM_LYNECCD)
        PUTLINE("Multiwire reference correction will be disabled");
    const std::string ms = sourceOf9999("/XMOSAIC");
    if (nx == 1 && ny == 1)
        PUTLINE("Detector is a single tile            (" + ms + ")");
    else if (!four)
        PUTLINE(format("Detector is a %dX x %dY mosaic         (%s)", nx, ny, ms.c_str()));
    else
        PUTLINE("Detector type in header is 'CCD-DVN-ARR'; 2 x 2 mosaic assumed");
    if (ndx > 0) {
        PUTLINE("Shutterless data:");
        std::string l = format("%2d dZ/dX value%s: ", ndx, ndx < 2 ? "" : "s");
        for (int k = 0; k < ndx; ++k) l += format("%15.6e", dzdx[k]);
        PUTLINE(l);
        l = format("%2d dZ/dY value%s: ", ndy, ndy < 2 ? "" : "s");
        for (int k = 0; k < ndy; ++k) l += format("%15.6e", dzdy[k]);
        PUTLINE(l);
    }
    if (type == xrayc::FRM_MIRAL) {
        PUTLINE(format("Read noise:               %10.2f (%s)", rn,
                       source("/READNOISE", false).c_str()));
    } else if (type == xrayc::FRM_TRELMCCD || type == xrayc::FRM_LYNECCD) {
        const float L = det->m_fLinearScale;
        PUTLINE(format("Read noise (e-):          %10.2f (%s)", rn,
                       source("/READNOISE", false).c_str()));
        PUTLINE(format("Electrons per A/D unit:   %10.2f (%s)", ea / L,
                       source("/EPERADU", false).c_str()));
        PUTLINE(format("Electrons per x-ray photon:%9.2f (%s)", ep,
                       source("/EPERPHOTON", false).c_str()));
        PUTLINE(format("Base offset per exposure: %10d (%s)", roundEven(bias * double(L)),
                       source("/BIAS", true).c_str()));
        PUTLINE(format("Per-exposure full scale:  %10d (%s)", roundEven(full * double(L)),
                       source("/FULLSCALE", true).c_str()));
    }
    PUTLINE(format("Nominal pixels per CM:    %10.3f (%s)", pixPerCm,
                   source("/PIXPERCM", false).c_str()));
    PUTLINE(format("CM from face to imaging plane:%6.3f (%s)", cmToGrid,
                   source("/CMTOGRID", false).c_str()));
    PUTLINE(format("Fiducial spot spacing(CM):%10.3f (%s)", brass,
                   source("/BRASS_SPACING", false).c_str()));
}
