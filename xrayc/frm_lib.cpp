// Frame conversions and pixel variances. The module's state is one record, s_frm (FrmState):
// the detector's settings, written by the setters below, and the variance tables, written by
// FrmQVarClass::frmQVarInit and read through frmQVarTables().
#include "xrayc/frm_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "xrayc/err_lib.h"

namespace xrayc {

namespace {

const std::string Facility = "FRM";
constexpr int FacilityNumber = 2009;
constexpr int DbgLevel = 10;

// Base of the module's errors: it fixes the facility, its number and the debug level, so a
// subclass supplies just its own code and text. Each throw passes __LINE__, which makes the
// reported line that of the throw.
class FrmErr : public XCErr {
  public:
    FrmErr(int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, Facility, line, DbgLevel);
    }
};
class FrmErrBadPixPerCm : public FrmErr {
  public:
    explicit FrmErrBadPixPerCm(int line)
        : FrmErr(1, line, "Attempt to set pixels/cm to non-positive value different from -9999") {}
};
class FrmErrBadCmToGrid : public FrmErr {
  public:
    explicit FrmErrBadCmToGrid(int line)
        : FrmErr(2, line, "Attempt to set cm-to-grid to negative value different from -9999") {}
};
class FrmErrInvalid : public FrmErr {
  public:
    explicit FrmErrInvalid(int line)
        : FrmErr(3, line, "Attempt to use non-positive pixels/cm or cm-to-grid") {}
};
class FrmErrRdn9999 : public FrmErr {
  public:
    explicit FrmErrRdn9999(int line)
        : FrmErr(6, line, "Readnoise set to -9999 but not found in frame header or ._ma file") {}
};
class FrmErrEad9999 : public FrmErr {
  public:
    explicit FrmErrEad9999(int line)
        : FrmErr(7, line, "e/ADU set to -9999 but not found in frame header or ._ma file") {}
};
class FrmErrEph9999 : public FrmErr {
  public:
    explicit FrmErrEph9999(int line)
        : FrmErr(8, line, "e/photon set to -9999 but not found in frame header or ._ma file") {}
};
class FrmErrOff9999 : public FrmErr {
  public:
    explicit FrmErrOff9999(int line)
        : FrmErr(10, line,
                 "Exposure offset set to -9999 but not found in frame header or ._ma file") {}
};
class FrmErrFsc9999 : public FrmErr {
  public:
    explicit FrmErrFsc9999(int line)
        : FrmErr(11, line, "Full scale set to -9999 but not found in frame header or ._ma file") {}
};

constexpr int NCAMS = 16;
constexpr float Unset = -9999.0f;
// Values below this are the "take it from the header" marker -9999.
constexpr float UnsetLimit = -9990.0f;

// An array whose elements all start at one value, so FrmState can give every camera the same
// default in one initializer. Indexing is unchecked; callers bring the camera into 0..N-1 first.
template <class T, int N>
struct Filled {
    T v[N];
    explicit Filled(T x) { std::fill(v, v + N, x); }
    T& operator[](int i) { return v[i]; }
};

// The detector's settings, per camera and for the frame in use: written by the frmSet*,
// frmXSet* and frmRestore* functions, read by the conversions and the variance; and the
// variance tables of one exposure code, written by frmQVarInit.
struct FrmState {
    Filled<FrmDetType, NCAMS> DetType{FRM_MULTIWIRE};
    Filled<float, NCAMS> Bias{120.0f};
    Filled<float, NCAMS> EPerPhoton{15.0f};
    Filled<float, NCAMS> EPerAdu{2.0f};
    Filled<float, NCAMS> ReadNoise{14.0f};
    Filled<int, NCAMS> FullScale{65535};
    float PixPerCm = 47.5f;
    float CmToGrid = 2.0f;
    double PixelsToReducedPixels = 1.0;
    int FrameRows = 512, FrameCols = 512;
    // Sticky: a later good frmSetPixelsPerCm leaves it set, and frmRestoreScaleSettings is the one
    // function that can write false to it.
    bool mbInvalid = false;  // a bad pixels/cm or cm-to-grid was set
    FrmQVarTables qvar;
};

// Shared by the whole process without a lock, so settings must not change while another thread
// converts or computes variances.
FrmState s_frm;

int clampCam(int cam) {
    return std::clamp(cam, 0, NCAMS - 1);
}

// For these types a pixel value is already a count, so bias, gain and e/photon play no part in its
// variance.
bool isCounting(FrmDetType t) {
    return t == FRM_MULTIWIRE || t == FRM_MIRAL;
}

bool nearUnset(float x) {
    return std::fabs(x - Unset) <= 0.01f;
}

// Takes zero, positive values and the -9999 marker. Other input, NaN included, is dropped silently
// and the earlier setting stays.
void acceptFloat(float* dst, float x) {
    if (x >= 0.0f || nearUnset(x)) *dst = x;
}

void acceptInt(int* dst, int x) {
    if (x >= 0 || x == -9999) *dst = x;
}

// Throws unless the scale can be used. The marker -9999 is legal to store but not to compute with;
// distance conversions also need cm-to-grid, hence the flag.
void checkUsable(bool distance) {
    if (s_frm.mbInvalid || s_frm.PixPerCm < UnsetLimit || (distance && s_frm.CmToGrid < UnsetLimit))
        throw FrmErrInvalid(__LINE__);
}

}  // namespace

void frmSetEsdParams(FrmDetType etype, const float& readnoise, const float& eperadu,
                     const float& eperphoton, int ibias, int ifull) {
    frmXSetEsdParams(0, etype, readnoise, eperadu, eperphoton, ibias, ifull);
}

// A camera number outside 0..15 goes to the nearest end. The detector type is stored
// unconditionally, while each number is checked by itself, so one rejected value does not stop the
// others.
void frmXSetEsdParams(int inCam, FrmDetType etype, const float& readnoise, const float& eperadu,
                      const float& eperphoton, int ibias, int ifull) {
    const int c = clampCam(inCam);
    s_frm.DetType[c] = etype;
    acceptFloat(&s_frm.ReadNoise[c], readnoise);
    acceptFloat(&s_frm.EPerAdu[c], eperadu);
    acceptFloat(&s_frm.EPerPhoton[c], eperphoton);
    if (ibias >= 0 || ibias == -9999) s_frm.Bias[c] = static_cast<float>(ibias);
    acceptInt(&s_frm.FullScale[c], ifull);
}

void frmGetEsdParams(FrmDetType* etype, float* readnoise, float* eperadu, float* eperphoton,
                     int* ibias, int* ifull) {
    frmXGetEsdParams(0, etype, readnoise, eperadu, eperphoton, ibias, ifull);
}

// Null pointers are skipped. A counting detector reports neutral values (gain 1, e/photon 1, bias
// 0) in place of the stored ones, which stay in s_frm and reappear if the type is changed back.
void frmXGetEsdParams(int inCam, FrmDetType* etype, float* readnoise, float* eperadu,
                      float* eperphoton, int* ibias, int* ifull) {
    const int c = clampCam(inCam);
    const FrmDetType t = s_frm.DetType[c];
    if (etype) *etype = t;
    if (!isCounting(t)) {
        if (readnoise) *readnoise = s_frm.ReadNoise[c];
        if (eperadu) *eperadu = s_frm.EPerAdu[c];
        if (eperphoton) *eperphoton = s_frm.EPerPhoton[c];
        if (ibias) *ibias = static_cast<int>(std::lround(s_frm.Bias[c]));
        if (ifull) *ifull = s_frm.FullScale[c];
    } else {
        if (readnoise) *readnoise = t == FRM_MIRAL ? s_frm.ReadNoise[c] : 0.0f;
        if (eperadu) *eperadu = 1.0f;
        if (eperphoton) *eperphoton = 1.0f;
        if (ibias) *ibias = 0;
        if (ifull) *ifull = 999999999;
    }
}

void frmSetFrameSize(int nrows, int ncols) {
    const int side = std::max(nrows, ncols);
    // A frame without pixels has no scale; keep the one in force.
    if (side <= 0) return;
    // The longer side maps to 512 reduced pixels: for a 1024 x 768 frame the factor is 0.5, so
    // pixel 800 becomes 400 reduced.
    s_frm.PixelsToReducedPixels = 512.0 / side;
    s_frm.FrameRows = nrows;
    s_frm.FrameCols = ncols;
}

FrmScaleSettings frmGetScaleSettings() {
    return {s_frm.PixPerCm, s_frm.CmToGrid, s_frm.mbInvalid, s_frm.FrameRows, s_frm.FrameCols};
}

// Counterpart of frmGetScaleSettings. It writes the values without checks and brings back the
// invalid flag as saved, so a bad state is restored as bad.
void frmRestoreScaleSettings(const FrmScaleSettings& s) {
    s_frm.PixPerCm = s.pixPerCm;
    s_frm.CmToGrid = s.cmToGrid;
    s_frm.mbInvalid = s.invalid;
    frmSetFrameSize(s.nrows, s.ncols);
}

double frmPixToReduced(const double& pix) {
    return pix * s_frm.PixelsToReducedPixels;
}

double frmReducedToPix(const double& red) {
    return red / s_frm.PixelsToReducedPixels;
}

// The value is stored before it is tested, so after a throw s_frm holds the rejected number and
// mbInvalid keeps the conversions from using it. A bad pixels/cm throws before cm-to-grid is
// touched.
void frmSetPixelsPerCm(const float& fPixPerCm, const float& fToGrid) {
    s_frm.PixPerCm = fPixPerCm;
    // Written as a negated condition so that NaN, which fails every comparison, is rejected too.
    if (!(fPixPerCm > 0.0f || nearUnset(fPixPerCm))) {
        s_frm.mbInvalid = true;
        throw FrmErrBadPixPerCm(__LINE__);
    }
    s_frm.CmToGrid = fToGrid;
    if (!(fToGrid >= 0.0f || nearUnset(fToGrid))) {
        s_frm.mbInvalid = true;
        throw FrmErrBadCmToGrid(__LINE__);
    }
}

float frmGetPixelsPerCm() {
    if (s_frm.mbInvalid) throw FrmErrInvalid(__LINE__);
    return s_frm.PixPerCm;
}

float frmGetCmToGrid() {
    if (s_frm.mbInvalid) throw FrmErrInvalid(__LINE__);
    return s_frm.CmToGrid;
}

float frmXYToPix(float x) {
    checkUsable(false);
    return x * s_frm.PixPerCm;
}

float frmXYToCm(float x) {
    checkUsable(false);
    return x / s_frm.PixPerCm;
}

// Adds the grid offset before scaling: with 47.5 pixels/cm and an offset of 2 cm, d = 5 gives
// 332.5 pixels. frmDPixToCm undoes this in the reverse order.
float frmDCmToPix(float d) {
    checkUsable(true);
    return s_frm.PixPerCm * (d + s_frm.CmToGrid);
}

float frmDPixToCm(float d) {
    checkUsable(true);
    return d / s_frm.PixPerCm - s_frm.CmToGrid;
}

bool frmVariance(const float& pixel, int in_nexp, float* variance, float* cps, float* varcps,
                 const float& rescan) {
    float vDummy, cDummy, vcDummy;
    if (!variance) variance = &vDummy;
    if (!cps) cps = &cDummy;
    if (!varcps) varcps = &vcDummy;

    // in_nexp packs camera * 100 + exposures, and a negative sign means that no bias is to be
    // subtracted. 203 is camera 2 with 3 exposures; -203 is the same with the bias left in.
    // Widening first keeps the absolute value of the smallest int defined.
    const long long code = std::llabs(static_cast<long long>(in_nexp));
    const int jcam = static_cast<int>(std::min<long long>(code / 100, NCAMS - 1));
    const int absNexp = static_cast<int>(code % 100);
    const int nexp = in_nexp < 0 ? -absNexp : absNexp;

    // Counting statistics: the variance is the count itself, with a floor of 1 so that empty
    // pixels don't get zero. Rescan and full scale are ignored here.
    if (isCounting(s_frm.DetType[jcam])) {
        *variance = *varcps = std::max(pixel, 1.0f);
        *cps = pixel;
        return true;
    }

    const int n = std::max(absNexp, 1);
    if (s_frm.Bias[jcam] < UnsetLimit) throw FrmErrOff9999(__LINE__);
    const float b = nexp > 0 ? static_cast<float>(nexp) : 0.0f;
    // Bias accumulates once per exposure. The result may be negative and goes so into cps; just
    // the variance uses the clipped value.
    float fi = pixel - b * s_frm.Bias[jcam];
    if (rescan > 0.0f) fi = fi / rescan;
    const float ficlip = std::max(fi, 0.0f);

    const float ea = s_frm.EPerAdu[jcam];
    const float ep = s_frm.EPerPhoton[jcam];
    const float rn = s_frm.ReadNoise[jcam];
    if (ea < UnsetLimit) throw FrmErrEad9999(__LINE__);
    if (ep < UnsetLimit) throw FrmErrEph9999(__LINE__);
    if (rn < UnsetLimit) throw FrmErrRdn9999(__LINE__);

    // The digitisation noise of one ADU is 1/12 ADU squared, in single precision.
    const float twelfth = 0.083333336f;
    // Summed in electrons squared, then divided by ea squared to return to pixel units; read noise
    // counts once per exposure. With ea 2, ep 15, rn 14, bias 120, one exposure and pixel 1120: fi
    // = 1000, var = (32000 + 196.33) / 4, about 8049.
    float var =
        (ea * ficlip * (ep + 1.0f) + static_cast<float>(n) * (rn * rn + ea * ea * twelfth)) /
        (ea * ea);
    // fi was divided by rescan above, so its variance is scaled back by the square. The floor of 1
    // comes after, in the units of the incoming pixel.
    if (rescan > 0.0f) var *= rescan * rescan;
    var = std::max(var, 1.0f);
    *variance = var;

    const float photPerAdu = ea / ep;
    *cps = fi * photPerAdu;
    *varcps = photPerAdu * photPerAdu * var;

    // Tested last, so the outputs are already written when this throws.
    if (s_frm.FullScale[jcam] == -9999) throw FrmErrFsc9999(__LINE__);
    // False marks a saturated pixel. The limit grows with the exposures: 2 at full scale 65535
    // give 131070, and a pixel equal to that is saturated.
    return static_cast<double>(pixel) <
           static_cast<double>(n) * static_cast<double>(s_frm.FullScale[jcam]);
}

// The reference is to the live record, so a later frmQVarInit or frmQVarSet shows through it.
const FrmQVarTables& frmQVarTables() {
    return s_frm.qvar;
}

// Tabulates frmVariance for pixel values 0 to QSIZE - 1. The setters don't refresh the tables, so
// call this again after changing the detector settings or the exposure code.
void FrmQVarClass::frmQVarInit(int nexp) {
    // Written in place: an error of frmVariance leaves the tables partly filled and Qnexp as it
    // was.
    FrmQVarTables& t = s_frm.qvar;
    float discarded = 0.0f;
    for (int j = 0; j < QSIZE; ++j) {
        const float pix = static_cast<float>(j);
        frmVariance(pix, nexp, &t.QVar[j], &t.QCps[j], &discarded, 1.0f);
    }
    t.Qnexp = nexp;
    const long long code = std::llabs(static_cast<long long>(nexp));
    const int c = static_cast<int>(std::min<long long>(code / 100, NCAMS - 1));
    // The same squared factor that frmVariance applies to get varcps from the variance outside the
    // counting branch; 2 / 15 squared is about 0.0178.
    const float r = s_frm.EPerAdu[c] / s_frm.EPerPhoton[c];
    t.QPhotPerAdu2 = r * r;
}

// Overrides one table entry; an index outside the table is ignored, and the next frmQVarInit
// overwrites the change.
void FrmQVarClass::frmQVarSet(int ipix, float var) {
    if (ipix >= 0 && ipix < QSIZE) s_frm.qvar.QVar[ipix] = var;
}

// Computes directly, for pixels or rescans the tables don't cover. It uses the tables' exposure
// code but the detector settings in force now.
bool FrmQVarTables::compute(float pixel, float* var, float rescan) const {
    float cps = 0.0f, varcps = 0.0f;
    return frmVariance(pixel, Qnexp, var, &cps, &varcps, rescan);
}

}  // namespace xrayc
