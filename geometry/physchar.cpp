// The module's state (the current detector and the CONFIGURE readers) is PhysState below.
#include "geometry/physchar.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "xrayc/err_lib.h"

namespace {

const char* const Facility = "PHYS";
const int FacilityNumber = 2023;
const int DbgLevel = 10;

// Base of this module's errors, fixing facility and debug level so that a derived class supplies
// just a code and a text. The line is passed in because __LINE__ has to be expanded where the
// error is thrown.
class PhysErr : public xrayc::XCErr {
  public:
    PhysErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class PhysErrNumTiles : public PhysErr {
  public:
    explicit PhysErrNumTiles(int line)
        : PhysErr(1, line, "Wrong number of mosaic tiles given in shutterless acquisition setup") {}
};

class PhysErrNoConfig : public PhysErr {
  public:
    explicit PhysErrNoConfig(int line)
        : PhysErr(2, line,
                  "Can't access pool data for command: CONFIGURE (no configuration source "
                  "registered)") {}
};

constexpr double DegToRad = 0.017453292519943295;
// Below this every plane gradient counts as zero: the detector then has a shutter.
constexpr float ShutterlessMinGradient = 1e-10f;

// The rows of kDefaults are filled by position, so a field added or moved here must be added or
// moved in every row.
struct TypeDefaults {
    const char* name;
    float pixPerCm, cmToGrid, brassSpacing, readnoise, ePerADU, ePerPhoton;
    int baseline, fullscale;
    float faceRadius, airMu, faceTrn, phosphorEfficiency;
    double mono2theta;  // degrees
};

// Indexed by FrmDetType 0..3. The full scale of the counting detectors (0 and 3) is 1 here;
// CONFIGURE's own defaults differ on purpose.
const TypeDefaults kDefaults[xrayc::FRM_MAXDETTYPES] = {
    {"MULTIWIRE", 47.5f, 2.0f, 0.508f, 0.0f, 1.0f, 1.0f, 0, 1, 22.68f, 0.01f, 0.8f, 0.9f, 26.6},
    {"TRELM CCD", 81.92f, 0.8f, 0.254f, 14.0f, 2.3f, 15.0f, 16, 160000, 1.0e6f, 0.0012f, 0.9775f,
     1.0f, 12.17},
    {"LYNE CCD", 83.33f, 0.0f, 0.254f, 14.0f, 11.8f, 170.0f, 16, 400000, 1.0e6f, 0.0012f, 0.9775f,
     0.92f, 12.17},
    {"MIRAL/DVR", 25.6f, 5.2f, 0.425f, 0.0f, 1.0f, 1.0f, 0, 1, 1.0e6f, 0.01f, 0.8f, 1.0f, 26.6},
};

// Guards each index into kDefaults. The type can be out of range, because syncFromCFGCOM casts
// whatever integer CONFIGURE returns.
bool isKnownType(int t) {
    return t >= 0 && t < xrayc::FRM_MAXDETTYPES;
}

// The module's state: the CONFIGURE readers (set by physSetConfigSource) and the current
// detector (written through physCurrentDetector by the run set-up and the commands).
struct PhysState {
    // All four readers are null until physSetConfigSource runs, and syncFromCFGCOM refuses to work
    // while one is missing.
    PFPHYSCFGINT mCfgInt = nullptr;
    PFPHYSCFGREAL mCfgReal = nullptr;
    PFPHYSCFGMOSAIC mCfgXMosaic = nullptr;
    PFPHYSCFGMOSAIC mCfgYMosaic = nullptr;
    PhysChar current{xrayc::FRM_TRELMCCD};
};

// Made on first use, not at file scope: CONFIGURE registers its readers from a static
// initialiser of another file, which may run before this file's.
PhysState& physState() {
    static PhysState s;
    return s;
}

}  // namespace

PhysChar::PhysChar(xrayc::FrmDetType type)
    : xrayc::FrmDetChar(type),
      m_xGaps(1, 0.0f),
      m_yGaps(1, 0.0f),
      m_dZdX(1, 0.0f),
      m_dZdY(1, 0.0f),
      m_dZ0(1, 0.0f),
      m_xStart(1, 0),
      m_yStart(1, 0) {
    init(type);
}

PhysChar::~PhysChar() = default;

// The resets come before the type check, so an unknown type still ends with a single 512 by 512
// tile, flat planes and zero roll and tilt, while its other values stay.
void PhysChar::init(xrayc::FrmDetType type) {
    const float zero = 0.0f;
    // The layout has to come first: setUpShutterless compares its counts with the ones stored here
    // and throws if they differ. One zero is enough as an array, since there is one tile.
    setUpMosaic(1, 1, 512, 512, &zero, &zero);
    setUpShutterless(1, 1, &zero, &zero);
    m_fMonRoll = 0.0f;
    m_fTau = 0.0f;
    if (!isKnownType(type)) return;

    const TypeDefaults& d = kDefaults[type];
    m_eDetType = type;
    m_sFriendlyName = d.name;
    m_fPixPerCm = d.pixPerCm;
    m_fCmToGrid = d.cmToGrid;
    m_fBrassSpacing = d.brassSpacing;
    m_fReadnoise = d.readnoise;
    m_fEPerADU = d.ePerADU;
    m_fEPerPhoton = d.ePerPhoton;
    m_iBaselinePerExposure = d.baseline;
    m_iFullscale = d.fullscale;
    m_fFaceRadius = d.faceRadius;
    m_fAirMu = d.airMu;
    m_fFaceTrn = d.faceTrn;
    m_fPhosphorEfficiency = d.phosphorEfficiency;
    // The table gives the monochromator angle in degrees, but the cosine is what is stored: 12.17
    // degrees becomes about 0.9775.
    m_fCos2tM = static_cast<float>(std::cos(d.mono2theta * DegToRad));
}

// The readers are checked before the first assignment, so the missing-source error leaves the
// detector unchanged. Values are stored as read, including the -9999 marker, which the user of a
// field must resolve.
void PhysChar::syncFromCFGCOM() {
    const PhysState& st = physState();
    if (!st.mCfgInt || !st.mCfgReal || !st.mCfgXMosaic || !st.mCfgYMosaic)
        throw PhysErrNoConfig(__LINE__);
    m_eDetType = static_cast<xrayc::FrmDetType>(st.mCfgInt("/DETECTOR"));
    m_fReadnoise = static_cast<float>(st.mCfgReal("/READNOISE"));
    m_fEPerADU = static_cast<float>(st.mCfgReal("/EPERADU"));
    m_fEPerPhoton = static_cast<float>(st.mCfgReal("/EPERPHOTON"));
    m_iBaselinePerExposure = st.mCfgInt("/BIAS");
    m_iFullscale = st.mCfgInt("/FULLSCALE");
    m_fPixPerCm = static_cast<float>(st.mCfgReal("/PIXPERCM"));
    m_fCmToGrid = static_cast<float>(st.mCfgReal("/CMTOGRID"));
    m_fBrassSpacing = static_cast<float>(st.mCfgReal("/BRASS_SPACING"));
    // Only the tile counts are taken here. Tile sizes, starts and gaps are computed by
    // setUpMosaic, which needs the frame size.
    m_nXMosaic = st.mCfgXMosaic();
    m_nYMosaic = st.mCfgYMosaic();
    m_fAirMu = static_cast<float>(st.mCfgReal("/AIRMU"));
    m_fFaceTrn = static_cast<float>(st.mCfgReal("/FACETRN"));
    m_fPhosphorEfficiency = static_cast<float>(st.mCfgReal("/PHOSPHOR_ABS"));
    m_fTau = static_cast<float>(st.mCfgReal("/VERTICAL_TILT"));
}

// Changes the type and nothing else; the constants belonging to that type are loaded by init.
void PhysChar::parseDetectorType(const std::string& text) {
    std::string up = text;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Word {
        const char* word;
        xrayc::FrmDetType type;
    };
    // The first word of the list found anywhere in the text decides.
    static const Word kWords[] = {{"DVR", xrayc::FRM_MIRAL},
                                  {"LYNE", xrayc::FRM_LYNECCD},
                                  {"CCD", xrayc::FRM_TRELMCCD},
                                  {"DVN", xrayc::FRM_TRELMCCD},
                                  {"MOSAIC", xrayc::FRM_TRELMCCD}};
    // The order of the list matters. "Lyne CCD" contains both LYNE and CCD and must meet LYNE
    // first; with CCD ahead it would become FRM_TRELMCCD.
    for (const Word& w : kWords) {
        if (up.find(w.word) != std::string::npos) {
            m_eDetType = w.type;
            return;
        }
    }
    // Text without a listed word, the empty string included, means the multiwire type.
    m_eDetType = xrayc::FRM_MULTIWIRE;
}

void PhysChar::setUpMosaic(int nTilesX, int nTilesY, int nFrameCols, int nFrameRows,
                           const float* xGaps, const float* yGaps) {
    // Callers pass at least one tile each way; holding the counts keeps a bad header from
    // dividing by zero.
    nTilesX = std::max(1, nTilesX);
    nTilesY = std::max(1, nTilesY);
    m_nXMosaic = nTilesX;
    m_nYMosaic = nTilesY;
    m_nFrameCols = nFrameCols;
    m_nFrameRows = nFrameRows;
    // Integer division drops the remainder. A 512-column frame in 3 tiles gives 170 columns each,
    // with starts 0, 170 and 340; getTile assigns the 2 columns left over to the last tile.
    m_nTileCols = nFrameCols / nTilesX;
    m_nTileRows = nFrameRows / nTilesY;

    const size_t ntiles = static_cast<size_t>(nTilesX) * static_cast<size_t>(nTilesY);
    m_xGaps.resize(static_cast<size_t>(nTilesX), 0.0f);
    m_yGaps.resize(static_cast<size_t>(nTilesY), 0.0f);
    m_xStart.resize(ntiles, 0);
    m_yStart.resize(ntiles, 0);
    // A row of n tiles has n - 1 gaps between them, so the last element is not read from the
    // caller's array, which may be that much shorter.
    for (int i = 0; i + 1 < nTilesX; ++i) m_xGaps[i] = xGaps ? xGaps[i] : 0.0f;
    for (int i = 0; i + 1 < nTilesY; ++i) m_yGaps[i] = yGaps ? yGaps[i] : 0.0f;

    for (int iy = 0; iy < nTilesY; ++iy) {
        for (int ix = 0; ix < nTilesX; ++ix) {
            // Same numbering as getTile, x running fastest. With 2 by 2 tiles on a 1024-pixel
            // frame, tile 3 starts at column 512, row 512.
            const int t = iy * nTilesX + ix;
            m_xStart[t] = ix * m_nTileCols;
            m_yStart[t] = iy * m_nTileRows;
        }
    }
}

// Call after setUpMosaic: the counts are checked against its layout, and its tile size enters the
// offsets below. Both arrays must hold one value per tile and may not be null.
void PhysChar::setUpShutterless(int nTilesX, int nTilesY, const float* dZdX, const float* dZdY) {
    if (nTilesX != m_nXMosaic || nTilesY != m_nYMosaic) throw PhysErrNumTiles(__LINE__);
    const size_t n = static_cast<size_t>(nTilesX) * static_cast<size_t>(nTilesY);
    m_dZdX.resize(n, 0.0f);
    m_dZdY.resize(n, 0.0f);
    m_dZ0.resize(n, 0.0f);

    // One tile with a gradient above the limit in either direction makes the whole detector
    // shutterless. That is known only after all tiles are read, hence the second loop for the
    // offsets.
    bool shutterless = false;
    for (size_t i = 0; i < n; ++i) {
        m_dZdX[i] = dZdX[i];
        m_dZdY[i] = dZdY[i];
        if (std::fabs(m_dZdX[i]) > ShutterlessMinGradient ||
            std::fabs(m_dZdY[i]) > ShutterlessMinGradient)
            shutterless = true;
    }
    m_bIsShutterless = shutterless;

    for (size_t t = 0; t < n; ++t) {
        if (!shutterless) {
            m_dZ0[t] = 0.0f;
            continue;
        }
        // lift the plane so that its smallest value over the tile's pixels is 0
        m_dZ0[t] = -static_cast<float>(m_nTileRows - 1) * std::min(m_dZdY[t], 0.0f) -
                   static_cast<float>(m_nTileCols - 1) * std::min(m_dZdX[t], 0.0f);
    }
}

float PhysChar::getDefaultReadnoise() const {
    // Differs from the table on purpose of the lookup: init stores a readnoise of 0 for this type,
    // so the case must be tested before kDefaults is used.
    if (m_eDetType == xrayc::FRM_MIRAL) return 0.2f;  // the noise floor of the counting type
    if (!isKnownType(m_eDetType)) return 0.0f;
    return kDefaults[m_eDetType].readnoise;
}

// Returns the same object on every call, so a change made through the pointer is seen by all its
// users. It is owned here and must not be deleted.
PhysChar* physCurrentDetector() {
    return &physState().current;
}

// Replaces all four readers at once. Passing a null for one of them makes syncFromCFGCOM throw
// again.
void physSetConfigSource(PFPHYSCFGINT getInt, PFPHYSCFGREAL getReal, PFPHYSCFGMOSAIC getXMosaic,
                         PFPHYSCFGMOSAIC getYMosaic) {
    PhysState& st = physState();
    st.mCfgInt = getInt;
    st.mCfgReal = getReal;
    st.mCfgXMosaic = getXMosaic;
    st.mCfgYMosaic = getYMosaic;
}
