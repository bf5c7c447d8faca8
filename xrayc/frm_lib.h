// Detector settings of the frame library: the noise and gain model of up to 16 cameras and
// the variance of a raw pixel value under it, pixels per centimetre, and the reduced scale of
// 512 across the larger frame side.
#pragma once

namespace xrayc {

enum FrmDetType {
    FRM_DEFERRED = -9999,
    FRM_MULTIWIRE = 0,
    FRM_TRELMCCD = 1,
    FRM_LYNECCD = 2,
    FRM_MIRAL = 3,
    FRM_MAXDETTYPES = 4
};

class FrmDetChar {
  public:
    explicit FrmDetChar(FrmDetType t) : m_eDetType(t) {}
    virtual ~FrmDetChar() = default;

    FrmDetType getDetType() const { return m_eDetType; }
    bool isCounter() const { return m_eDetType == FRM_MULTIWIRE || m_eDetType == FRM_MIRAL; }
    bool isCCD() const { return !isCounter(); }

    FrmDetType m_eDetType;
};

void frmSetEsdParams(FrmDetType etype, const float& readnoise, const float& eperadu,
                     const float& eperphoton, int ibias, int ifull);
void frmXSetEsdParams(int inCam, FrmDetType etype, const float& readnoise, const float& eperadu,
                      const float& eperphoton, int ibias, int ifull);
void frmGetEsdParams(FrmDetType* etype, float* readnoise, float* eperadu, float* eperphoton,
                     int* ibias, int* ifull);
void frmXGetEsdParams(int inCam, FrmDetType* etype, float* readnoise, float* eperadu,
                      float* eperphoton, int* ibias, int* ifull);

void frmSetFrameSize(int nrows, int ncols);
double frmPixToReduced(const double& pix);
double frmReducedToPix(const double& red);

void frmSetPixelsPerCm(const float& fPixPerCm, const float& fToGrid);
float frmGetPixelsPerCm();
float frmGetCmToGrid();
float frmXYToPix(float x);
float frmXYToCm(float x);
float frmDCmToPix(float d);
float frmDPixToCm(float d);

// ---- settings in force ----
// For a command that changes the detector scale or the frame size for its own work and must
// leave them as it found them.

// The detector scale as stored, also when marked invalid, and whether it is.
struct FrmScaleSettings {
    float pixPerCm;
    float cmToGrid;
    bool invalid;
    int nrows;  // the frame size last given to frmSetFrameSize (512 by 512 before any)
    int ncols;
};
FrmScaleSettings frmGetScaleSettings();
// Puts back settings taken by frmGetScaleSettings, the invalid mark included.
void frmRestoreScaleSettings(const FrmScaleSettings& s);

// Expected variance, counts and variance of counts of a raw value summed over the exposures of
// the exposure code (camera = |code| / 100, exposures = |code| % 100, negative: no bias);
// false when the value is saturated.
bool frmVariance(const float& pixel, int in_nexp, float* variance, float* cps, float* varcps,
                 const float& rescan);

// Variance of every raw value 0..32767 for one exposure code, so that the per-pixel look-ups of
// spot integration and background passes are table reads. The tables are part of the frame
// library's state, filled by FrmQVarClass::frmQVarInit; a pixel loop takes frmQVarTables()
// once before it starts and looks up through that reference.
struct FrmQVarTables {
    static constexpr int QSIZE = 32768;

    int Qnexp = 2;              // the exposure code the tables were made for
    float QPhotPerAdu2 = 1.0f;  // (e/ADU / e/photon)^2 of the camera of Qnexp
    float QVar[QSIZE] = {};     // expected variance of each raw value
    float QCps[QSIZE] = {};     // counts (photons) of each raw value

    // The variance of an integer raw value, from the table when it lies in it.
    bool lookup(int ipix, float* var) const {
        if (ipix >= 0 && ipix < QSIZE) {
            *var = QVar[ipix];
            return true;
        }
        return compute(static_cast<float>(ipix), var, 1.0f);
    }

    // The same for a real raw value, rounded to the nearest entry (halves to the even one).
    bool lookup(const float& pixel, float* var) const {
        if (pixel >= 0.0f && pixel <= static_cast<float>(QSIZE - 1)) {
            *var = QVar[roundHalfEven(pixel)];
            return true;
        }
        return compute(pixel, var, 1.0f);
    }

    // The same for an integer raw value scaled by a rescan factor: the table only at 1.
    bool lookup(int ipix, const float& rescan, float* var) const {
        const float d = rescan - 1.0f;
        if (ipix >= 0 && ipix < QSIZE && d <= 1e-6f && d >= -1e-6f) {
            *var = QVar[ipix];
            return true;
        }
        return compute(static_cast<float>(ipix), var, rescan);
    }

  private:
    static int roundHalfEven(float x);
    bool compute(float pixel, float* var, float rescan) const;
};

// The tables as they are now; read-only while worker threads run.
const FrmQVarTables& frmQVarTables();

class FrmQVarClass {
  public:
    static constexpr int QSIZE = FrmQVarTables::QSIZE;

    static void frmQVarInit(int nexp);
    // Replaces one entry of the variance table, for a test that needs a level the detector
    // model does not give; the next frmQVarInit makes the table anew.
    static void frmQVarSet(int ipix, float var);

    static bool frmQVar(int ipix, float* var) { return frmQVarTables().lookup(ipix, var); }
    static bool frmQVar(const float& pixel, float* var) {
        return frmQVarTables().lookup(pixel, var);
    }
    static bool frmQVar(int ipix, const float& rescan, float* var) {
        return frmQVarTables().lookup(ipix, rescan, var);
    }
};

inline int FrmQVarTables::roundHalfEven(float x) {
    // Round to nearest, halves to the even neighbour, without touching the FP environment.
    int i = static_cast<int>(x);
    const float frac = x - static_cast<float>(i);
    if (frac > 0.5f || (frac == 0.5f && (i & 1))) ++i;
    return i;
}

}  // namespace xrayc
