// Frame header overrides and the detector values taken from frame headers. The module's state is
// the one IntoState record below (the overrides and the run's frame number).
#include "framebg/into_lib.h"

#include <climits>
#include <cmath>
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

// Only spaces are stripped, so a tab counts as text. A string of nothing but spaces comes back
// empty through the early return, because substr at npos would throw.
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
    // A file name that cannot be read is swallowed here, so the error being built still reports
    // its own cause instead of being replaced by a header error. The listing uses this function
    // too and words its source differently when the result is empty.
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

// Each generated class fixes its error number and text, so a throw site passes only its line and
// the header, and the base class adds the frame's name. The numbers must stay distinct within the
// facility; 14 is taken by the shutterless error below.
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

// The override store and the run's frame number. Written by intoSetFrameOverrides (the
// overrides, and the frame number back to 0), intoInitFrameNumber, intoIncrementFrameNumber and
// intoSetFrameNumber (the frame number).
struct IntoState {
    // The axis has its own not-set marker, UNDEFINED; the other overrides use -9999 for that.
    IntAxis mOverrideAxis = UNDEFINED;
    float mOverrideAngles[4] = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
    float mOverrideWidth = -9999.0f;
    float mOverrideTime = -9999.0f;
    int mOverrideNExp = -9999;
    // Counts from 0, so the first frame of a run gets the override angle itself and later ones get
    // it advanced by whole widths.
    int mOverrideFrameNo = 0;
};
constinit IntoState s_into;

// Every override but the axis counts as not set below -9990.
bool isSet(float v) {
    // The threshold lies a little above the -9999 marker, so no exact floating-point match is
    // needed. -9990 itself counts as set, and a NaN counts as not set.
    return v >= -9990.0f;
}

// Clamps to the range OMG to PHI, so a number outside it is treated as the nearer end instead of
// being passed on.
int axisHeld(int a) {
    return a < OMG ? OMG : (a > PHI ? PHI : a);
}

constexpr float kUnityTol = 1.1920929e-6f;

// The first real of LINEAR, 1 when it cannot be read.
float linearScale(const xrayc::XCHdr& h) {
    float v[2] = {1.0f, 0.0f};
    try {
        // Two values are asked for but only the first is used. A header that yields none counts as
        // unscaled, the same as one that raises an error.
        if (h.get(xrayc::hdrLINEAR, v, 2) < 1) return 1.0f;
    } catch (const xrayc::XCErr&) {
        return 1.0f;
    }
    return v[0];
}

// A scale of 0 counts as unity as well as one close to 1. Callers test this before dividing by the
// scale, which keeps a zero in the header from becoming a division by zero.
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
    // Written as a negated comparison so that a NaN is refused together with zero and negative
    // values.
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
    // The limit is tested after scaling and rounding, so a large header value can still fail
    // through its divisors. Exactly 3000 is refused.
    if (r <= 3000.0) throw IntoErrFscTooLow(__LINE__, h);
    // Held at the largest int before the cast, because converting a double beyond the range of int
    // is undefined.
    return r >= 2147483647.0 ? 2147483647 : static_cast<int>(r);
}

// Uses the current rounding mode, which by default sends halves to the even neighbour: 2.5 gives 2
// and 3.5 gives 4. Values computed from the header use std::round instead, where 2.5 gives 3.
int roundEven(double x) {
    return static_cast<int>(std::nearbyint(x));
}

// The length is checked first, so a text shorter than n never matches.
bool startsWithNoCase(const std::string& s, const char* head, size_t n) {
    return s.size() >= n && xrayc::strCompare(s.substr(0, n), head, true, INT_MAX) == 0;
}

}  // namespace

// The angles must be four values in the order 2-theta, omega, phi, chi. An override the caller
// does not want is passed as -9999, or UNDEFINED for the axis; every call replaces the whole set.
void intoSetFrameOverrides(IntAxis iaxis, const float* angles, float width, float time, int nexp) {
    s_into.mOverrideAxis = iaxis;
    for (int k = 0; k < 4; ++k) s_into.mOverrideAngles[k] = angles[k];
    s_into.mOverrideWidth = width;
    s_into.mOverrideTime = time;
    s_into.mOverrideNExp = nexp;
    // the overrides are a run's: its first frame is the next one read
    s_into.mOverrideFrameNo = 0;
}

// Hands back the stored values with their not-set markers, and every pointer must be valid. The
// frame number is not included, so saving with this call and restoring with intoSetFrameOverrides
// puts the count back to 0.
void intoGetFrameOverrides(IntAxis* iaxis, float* angles, float* width, float* time, int* nexp) {
    *iaxis = s_into.mOverrideAxis;
    for (int k = 0; k < 4; ++k) angles[k] = s_into.mOverrideAngles[k];
    *width = s_into.mOverrideWidth;
    *time = s_into.mOverrideTime;
    *nexp = s_into.mOverrideNExp;
}

void intoInitFrameNumber() {
    s_into.mOverrideFrameNo = 0;
}

// Moves the scan angle on by one width for the next header that gets the overrides; nothing in
// this module calls it, so the count advances only when the code that reads frames does so.
void intoIncrementFrameNumber() {
    ++s_into.mOverrideFrameNo;
}

// n counts from 0: with n = 5 the next header gets the override angle plus five widths.
void intoSetFrameNumber(int n) {
    s_into.mOverrideFrameNo = n;
}

// Writes the overrides that are set into the header and leaves its other values alone. Axis and
// width go in first because the angle step further down reads both back from the header, and so
// sees the override where there is one and the frame's own value otherwise.
void intoApplyAdvancedMenuOverrides(xrayc::XCHdr* h) {
    if (s_into.mOverrideAxis != UNDEFINED) h->put(xrayc::hdrAXIS, axisHeld(s_into.mOverrideAxis));
    if (isSet(s_into.mOverrideWidth)) {
        h->put(xrayc::hdrINCREMENT, s_into.mOverrideWidth);
        // The increment keeps the sign of the scan direction while the range is its size: a width
        // of -0.3 stores -0.3 and 0.3.
        h->put(xrayc::hdrRANGE, std::fabs(s_into.mOverrideWidth));
    }
    if (isSet(s_into.mOverrideTime)) h->put(xrayc::hdrCUMULATIVE, s_into.mOverrideTime);
    if (isSet(static_cast<float>(s_into.mOverrideNExp))) {
        // The existing values are read first because only the exposure count is replaced; the ones
        // behind it have to survive the write.
        int v[5] = {0, 0, 0, 0, 0};
        const int n = h->get(xrayc::hdrNEXP5, v, 5);
        v[0] = s_into.mOverrideNExp;
        // The key written follows the number of values found, so a header with one or two values
        // does not gain extra ones. With three or more, all five are written, and those not found
        // are zero.
        if (n <= 1)
            h->put(xrayc::hdrNEXP, v, 1);
        else if (n == 2)
            h->put(xrayc::hdrNEXP2, v, 2);
        else
            h->put(xrayc::hdrNEXP5, v, 5);
    }
    bool any = false;
    for (float a : s_into.mOverrideAngles) any |= isSet(a);
    // Without an angle override the header's angles stand, and the frame number has no effect.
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
        if (!isSet(s_into.mOverrideAngles[k])) continue;
        ang[k] = s_into.mOverrideAngles[k];
        // Only the scan angle moves with the frame number. An omega override of 10 with a width of
        // 0.5 gives 11.5 on frame 3 of an omega scan, while an overridden phi stays the same on
        // all frames. A negative width makes the angle fall.
        if (k == scan) ang[k] += static_cast<float>(s_into.mOverrideFrameNo) * width;
    }
    h->put(xrayc::hdrANGLES, ang, 4);
}

// Returns the full scale in counts divided by the linear scale, and that scale through fscale.
// Reads the settings and the header without changing either.
int intoGetFullScaleFromHeader(const xrayc::XCHdr& h, float* fscale) {
    *fscale = 1.0f;
    xrayc::FrmDetType type;
    xrayc::frmGetEsdParams(&type, nullptr, nullptr, nullptr, nullptr, nullptr);
    // These two detector types get no real limit: the largest int, with fscale left at 1.
    if (type == xrayc::FRM_MULTIWIRE || type == xrayc::FRM_MIRAL) return 2147483647;
    const float scale = linearScale(h);
    *fscale = scale;
    const int cfg = cfgcmdGetAsInt("/FULLSCALE");
    if (cfg < -9990) return fullScaleFromHeader(h, scale);
    if (isUnity(scale)) return cfg;
    // A configured value is divided by the scale like one from the header: 60000 with a scale of 2
    // gives 30000. The exposure count and the 3000 limit apply only to values taken from the
    // header.
    return roundEven(cfg / static_cast<double>(scale));
}

namespace {

// The detector completion's working values: they start from the frame library's settings and
// the current detector, take what the header gives, and go back to both at the end.
struct DetCompletion {
    explicit DetCompletion(const xrayc::XCHdr& hdr) : h(hdr) {}
    // Held by reference, so the header must outlive this record.
    const xrayc::XCHdr& h;
    // The current detector, not owned. The steps write to it directly, while the library gets its
    // values only at the end.
    PhysChar* det = nullptr;
    xrayc::FrmDetType type = xrayc::FRM_MULTIWIRE;
    float rn = 0, ea = 0, ep = 0;
    int bias = 0, full = 0;
    float pixPerCm = 0, cmToGrid = 0, brass = 0;
    // Set by each step that replaces a library value; while it is false, storeInLibrary writes
    // nothing.
    bool changed = false;
    // the header's detector type text and its decoded fields
    std::string dettype;
    bool haveDettype = true;
    // How many fields of the type text were decoded, counted from the left. Each value may be used
    // only when the count reaches its position: 2 for hpix, 3 for hgrid, 5 for hbrass.
    int nfields = 0;
    float hpix = 0, hgrid = 0, hbrass = 0;
    float scale = 1.0f;
    bool unity = true;
    // The first three are used: read noise, electrons per ADU and electrons per photon.
    float ccd[5] = {0, 0, 0, 0, 0};
    bool haveCcd = false;
    // tile layout and shutterless skewness
    int nx = 0, ny = 0, ndx = 0, ndy = 0;
    bool four = false;
    float dzdx[32] = {}, dzdy[32] = {};
};

// A setting of -9999 in the configuration asks for the value to come from the frame header.
bool takenFromHeader(const char* key) {
    return cfgcmdGetAsReal(key) < -9990.0;
}

// Has to run first: the later steps need the detector pointer and the type. The brass spacing is
// copied here, before resetDetector initialises the detector again.
void startFromLibrary(DetCompletion& c) {
    xrayc::frmGetEsdParams(&c.type, &c.rn, &c.ea, &c.ep, &c.bias, &c.full);
    c.pixPerCm = xrayc::frmGetPixelsPerCm();
    c.cmToGrid = xrayc::frmGetCmToGrid();
    c.det = physCurrentDetector();
    c.brass = c.det->m_fBrassSpacing;
}

// Must come before the steps that take header values, since those write into the detector and
// would otherwise be initialised away.
void resetDetector(DetCompletion& c) {
    c.det->init(c.type);
    c.det->syncFromCFGCOM();
}

void takeDetectorType(DetCompletion& c) {
    try {
        // Read even when the type is configured, because the tile set-up also looks at this text.
        // A failure matters at once only if the type has to come from the header.
        c.dettype = c.h.gets(xrayc::hdrDETTYPE);
    } catch (const xrayc::XCErr&) {
        c.haveDettype = false;
    }
    if (cfgcmdGetAsInt("/DETECTOR") != -9999) return;
    if (!c.haveDettype || trim(c.dettype).empty()) throw IntoErrTyp9999(__LINE__, c.h);
    c.det->parseDetectorType(c.dettype);
    c.type = c.det->getDetType();
    c.changed = true;
}

void decodeDetectorType(DetCompletion& c) {
    float hwin = 0;
    bool circ = false, timing = false;
    std::string model;
    try {
        c.nfields = c.h.decodeDettype(&model, &c.hpix, &c.hgrid, &circ, &c.hbrass, &hwin, &timing);
    } catch (const xrayc::XCErr&) {
        // A text that cannot be decoded is no error yet. It counts as zero fields, and
        // takeFaceGeometry raises an error only if the configuration asks for one of its values.
        c.nfields = 0;
    }
    if (c.nfields < 0) c.nfields = 0;
}

// Brass-plate spacing, pixels per cm and cm-to-grid from the decoded detector type.
void takeFaceGeometry(DetCompletion& c) {
    if (takenFromHeader("/BRASS_SPACING")) {
        if (c.nfields < 5) throw IntoErrBsp9999(__LINE__, c.h);
        c.brass = c.hbrass;
        c.det->m_fBrassSpacing = c.hbrass;
        c.changed = true;
    }
    if (takenFromHeader("/PIXPERCM")) {
        if (c.nfields < 2) throw IntoErrPcm9999(__LINE__, c.h);
        c.pixPerCm = c.hpix;
        c.det->m_fPixPerCm = c.hpix;
        c.changed = true;
    }
    if (takenFromHeader("/CMTOGRID")) {
        if (c.nfields < 3) throw IntoErrCmg9999(__LINE__, c.h);
        c.cmToGrid = c.hgrid;
        c.det->m_fCmToGrid = c.hgrid;
        c.changed = true;
    }
}

// Must run before the gain, bias and full-scale steps, which rely on scale and unity. The detector
// gets exactly 1 for a scale that counts as unity, but c.scale stays as read, so those steps test
// unity before they use it.
void takeLinearScale(DetCompletion& c) {
    c.scale = linearScale(c.h);
    c.unity = isUnity(c.scale);
    c.det->m_fLinearScale = c.unity ? 1.0f : c.scale;
}

void readCcdParams(DetCompletion& c) {
    try {
        // Three values are enough, though five are requested.
        c.haveCcd = c.h.get(xrayc::hdrCCDPARM, c.ccd, 5) >= 3;
    } catch (const xrayc::XCErr&) {
        c.haveCcd = false;
    }
}

// Read noise, electrons per ADU and electrons per photon; a configured gain is rescaled.
void takeNoiseAndGain(DetCompletion& c) {
    if (takenFromHeader("/READNOISE")) {
        if (c.type == xrayc::FRM_MIRAL) {
            // This type takes its default read noise and does not need the header's CCD values.
            c.rn = PhysChar(xrayc::FRM_MIRAL).getDefaultReadnoise();
        } else {
            if (!c.haveCcd) throw IntoErrRdn9999(__LINE__, c.h);
            c.rn = c.ccd[0];
        }
        c.det->m_fReadnoise = c.rn;
        c.changed = true;
    }
    if (takenFromHeader("/EPERADU")) {
        if (!c.haveCcd) throw IntoErrEad9999(__LINE__, c.h);
        // The gain is multiplied by the scale, where bias and full scale are divided by it: 1.5
        // electrons per ADU with a scale of 2 becomes 3.0. The electrons per photon below are not
        // rescaled.
        c.ea = c.unity ? c.ccd[1] : c.ccd[1] * c.scale;
        c.det->m_fEPerADU = c.ea;
        c.changed = true;
    } else if (!c.unity) {
        c.ea = static_cast<float>(cfgcmdGetAsReal("/EPERADU")) * c.scale;
        c.det->m_fEPerADU = c.ea;
        c.changed = true;
    }
    if (takenFromHeader("/EPERPHOTON")) {
        if (!c.haveCcd) throw IntoErrEph9999(__LINE__, c.h);
        c.ep = c.ccd[2];
        c.det->m_fEPerPhoton = c.ep;
        c.changed = true;
    }
}

void takeBias(DetCompletion& c) {
    const int cfgBias = cfgcmdGetAsInt("/BIAS");
    if (cfgBias < -9990) {
        int v[5] = {0, 0, 0, 0, 0};
        try {
            c.h.get(xrayc::hdrNEXP5, v, 5);
        } catch (const xrayc::XCErr&) {
            throw IntoErrOff9999(__LINE__, c.h);
        }
        // the bias is per exposure: a count of exposures below 1 cannot give it
        if (v[0] <= 0) throw IntoErrOff9999(__LINE__, c.h);
        // The third value is shared out over the exposures: 64 over 2 exposures gives 32, and a
        // linear scale of 2 makes that 16.
        double b = static_cast<double>(v[2]) / v[0];
        if (!c.unity) b /= c.scale;
        c.bias = static_cast<int>(std::round(b));
    } else if (!c.unity) {
        c.bias = roundEven(cfgBias / static_cast<double>(c.scale));
    } else {
        // A configured bias without scaling needs no change, so the library's value stands.
        return;
    }
    c.det->m_iBaselinePerExposure = c.bias;
    c.changed = true;
}

void takeFullScale(DetCompletion& c) {
    const int cfgFull = cfgcmdGetAsInt("/FULLSCALE");
    if (cfgFull < -9990)
        c.full = fullScaleFromHeader(c.h, c.scale);
    else if (!c.unity)
        c.full = roundEven(cfgFull / static_cast<double>(c.scale));
    else
        return;
    c.det->m_iFullscale = c.full;
    c.changed = true;
}

// Tile counts from the configuration or the header (a four-tile type text forces 2 x 2), and
// the shutterless skewness, one value per tile.
void setUpTiles(DetCompletion& c) {
    c.nx = cfgcmdGetXMosaic();
    c.ny = cfgcmdGetYMosaic();
    int hcols = 0, htx = 1, hrows = 0, hty = 1;
    c.h.decodeCols(&hcols, &htx, &c.ndx, c.dzdx, 32);
    c.h.decodeRows(&hrows, &hty, &c.ndy, c.dzdy, 32);
    // Matches on the first 11 characters, ignoring case, so any text after them does not matter.
    c.four = c.haveDettype && startsWithNoCase(c.dettype, "CCD-DVN-ARR", 11);
    if (c.four) htx = hty = 2;
    // A configured tile count wins over the header's unless the four-tile type forces 2 x 2. A
    // count taken here is also written back to the configuration, with the flag telling whether it
    // was forced.
    if (c.nx == -9999 || c.four) {
        c.nx = htx;
        cfgcmdSetXMosaicOverride(htx, c.four);
    }
    if (c.ny == -9999 || c.four) {
        c.ny = hty;
        cfgcmdSetYMosaicOverride(hty, c.four);
    }
    c.det->setUpMosaic(c.nx, c.ny, hcols, hrows, nullptr, nullptr);
    if (c.ndx > 0) {
        // Checked against the tile counts finally chosen, not those in the header: a 2 x 2 mosaic
        // needs four dZ/dX and four dZ/dY values.
        if (c.ndx != c.nx * c.ny || c.ndy != c.nx * c.ny) throw IntoErrBadShutterless(__LINE__);
        c.det->setUpShutterless(c.nx, c.ny, c.dzdx, c.dzdy);
    }
}

void storeInLibrary(const DetCompletion& c) {
    if (!c.changed) return;
    xrayc::frmSetPixelsPerCm(c.pixPerCm, c.cmToGrid);
    // These two types are stored with unit gains, no bias and a fixed full scale, whatever the
    // steps worked out; only the second keeps its read noise.
    if (c.type == xrayc::FRM_MULTIWIRE || c.type == xrayc::FRM_MIRAL)
        xrayc::frmSetEsdParams(c.type, c.type == xrayc::FRM_MULTIWIRE ? 0.0f : c.rn, 1.0f, 1.0f, 0,
                               1073741823);
    else
        xrayc::frmSetEsdParams(c.type, c.rn, c.ea, c.ep, c.bias, c.full);
    // This is the header's spacing if it was taken, otherwise the one the detector held before
    // resetDetector.
    c.det->m_fBrassSpacing = c.brass;
}

// Where each listed value came from: the frame, or the CONFIGURE menu.
class ValueSource {
  public:
    explicit ValueSource(const xrayc::XCHdr& h) {
        const std::string frame = IntoErrFrame::frameName(h);
        m_frame = frame.empty() ? "from frame header" : "from frame " + frame;
    }
    std::string real(const char* key) const { return pick(cfgcmdGetAsReal(key) < -9990.0); }
    std::string integer(const char* key) const { return pick(cfgcmdGetAsInt(key) < -9990); }
    // Tests for exactly -9999, as the type and tile steps do, where the other two use the -9990
    // threshold of their own steps.
    std::string of9999(const char* key) const { return pick(cfgcmdGetAsInt(key) == -9999); }

  private:
    std::string pick(bool hdr) const { return hdr ? m_frame : std::string("from CONFIGURE menu"); }
    std::string m_frame;
};

void listTypeAndTiles(const DetCompletion& c, const ValueSource& src, BGF_PUTLINEFUNC PUTLINE) {
    PUTLINE(PhysChar(c.type).m_sFriendlyName + " DETECTOR PARAMETERS ------------");
    PUTLINE(xrayc::strPrintf("Detector type = %d was obtained ", static_cast<int>(c.type)) +
            src.of9999("/DETECTOR"));
    if (c.type == xrayc::FRM_TRELMCCD || c.type == xrayc::FRM_LYNECCD)
        PUTLINE("Multiwire reference correction will be disabled");
    const std::string ms = src.of9999("/XMOSAIC");
    // The branches depend on their order: a forced 2 x 2 layout is not a single tile and fails the
    // second test, so it reaches the last message.
    if (c.nx == 1 && c.ny == 1)
        PUTLINE("Detector is a single tile            (" + ms + ")");
    else if (!c.four)
        PUTLINE(xrayc::strPrintf("Detector is a %dX x %dY mosaic         (%s)", c.nx, c.ny,
                                 ms.c_str()));
    else
        PUTLINE("Detector type in header is 'CCD-DVN-ARR'; 2 x 2 mosaic assumed");
    if (c.ndx > 0) {
        PUTLINE("Shutterless data:");
        std::string l = xrayc::strPrintf("%2d dZ/dX value%s: ", c.ndx, c.ndx < 2 ? "" : "s");
        for (int k = 0; k < c.ndx; ++k) l += xrayc::strPrintf("%15.6e", c.dzdx[k]);
        PUTLINE(l);
        l = xrayc::strPrintf("%2d dZ/dY value%s: ", c.ndy, c.ndy < 2 ? "" : "s");
        for (int k = 0; k < c.ndy; ++k) l += xrayc::strPrintf("%15.6e", c.dzdy[k]);
        PUTLINE(l);
    }
}

void listDetectorValues(const DetCompletion& c, const ValueSource& src, BGF_PUTLINEFUNC PUTLINE) {
    if (c.type == xrayc::FRM_MIRAL) {
        PUTLINE(xrayc::strPrintf("Read noise:               %10.2f (%s)", c.rn,
                                 src.real("/READNOISE").c_str()));
    } else if (c.type == xrayc::FRM_TRELMCCD || c.type == xrayc::FRM_LYNECCD) {
        // The listing undoes the linear scale to show values in the units they were given in: a
        // stored gain of 3.0 with a scale of 2 prints as 1.5, and a full scale of 30000 as 60000.
        const float L = c.det->m_fLinearScale;
        PUTLINE(xrayc::strPrintf("Read noise (e-):          %10.2f (%s)", c.rn,
                                 src.real("/READNOISE").c_str()));
        PUTLINE(xrayc::strPrintf("Electrons per A/D unit:   %10.2f (%s)", c.ea / L,
                                 src.real("/EPERADU").c_str()));
        PUTLINE(xrayc::strPrintf("Electrons per x-ray photon:%9.2f (%s)", c.ep,
                                 src.real("/EPERPHOTON").c_str()));
        PUTLINE(xrayc::strPrintf("Base offset per exposure: %10d (%s)",
                                 roundEven(c.bias * double(L)), src.integer("/BIAS").c_str()));
        PUTLINE(xrayc::strPrintf("Per-exposure full scale:  %10d (%s)",
                                 roundEven(c.full * double(L)), src.integer("/FULLSCALE").c_str()));
    }
    PUTLINE(xrayc::strPrintf("Nominal pixels per CM:    %10.3f (%s)", c.pixPerCm,
                             src.real("/PIXPERCM").c_str()));
    PUTLINE(xrayc::strPrintf("CM from face to imaging plane:%6.3f (%s)", c.cmToGrid,
                             src.real("/CMTOGRID").c_str()));
    PUTLINE(xrayc::strPrintf("Fiducial spot spacing(CM):%10.3f (%s)", c.brass,
                             src.real("/BRASS_SPACING").c_str()));
}

}  // namespace

// The steps depend on this order. The library is written only after every step has succeeded, so
// an error thrown on the way leaves storeInLibrary uncalled, though the detector may already hold
// some of the new values.
void intoApplyCFGCOMOverridesFromHeader(const xrayc::XCHdr& h, BGF_PUTLINEFUNC PUTLINE) {
    DetCompletion c(h);
    startFromLibrary(c);
    resetDetector(c);
    takeDetectorType(c);
    decodeDetectorType(c);
    takeFaceGeometry(c);
    takeLinearScale(c);
    readCcdParams(c);
    takeNoiseAndGain(c);
    takeBias(c);
    takeFullScale(c);
    setUpTiles(c);
    storeInLibrary(c);
    // The listing is optional; without an output function the values are still applied.
    if (!PUTLINE) return;
    const ValueSource src(h);
    listTypeAndTiles(c, src, PUTLINE);
    listDetectorValues(c, src, PUTLINE);
}
