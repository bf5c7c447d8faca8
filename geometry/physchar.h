// Physical characteristics of an area detector: face geometry, gain and noise model, the
// constants of the intensity corrections, the tile layout of a mosaic detector and the
// per-tile scan-angle planes of shutterless acquisition. One current detector per process.
#pragma once

#include <string>
#include <vector>

#include "xrayc/frm_lib.h"

class PhysChar : public xrayc::FrmDetChar {
  public:
    explicit PhysChar(xrayc::FrmDetType type);
    PhysChar(const PhysChar&) = default;
    PhysChar& operator=(const PhysChar&) = default;
    ~PhysChar() override;

    // Defaults of a type 0..3; any other type keeps the type and the values, but the layout,
    // the planes, the roll and the tilt are always reset.
    void init(xrayc::FrmDetType type);
    // Detector values of the CONFIGURE entry; -9999 means "from the frame header".
    void syncFromCFGCOM();
    void parseDetectorType(const std::string& text);
    // Null gap arrays mean no gaps; gaps do not shift the tile starts.
    void setUpMosaic(int nTilesX, int nTilesY, int nFrameCols, int nFrameRows, const float* xGaps,
                     const float* yGaps);
    // One gradient per tile in tile order; the counts must match the layout.
    void setUpShutterless(int nTilesX, int nTilesY, const float* dZdX, const float* dZdY);
    float getDefaultReadnoise() const;

    // Tile of a raw position (column x, row y): tiles are numbered row by row, positions
    // outside the frame fall into the nearest edge tile.
    int getTile(double x, double y) const {
        if (m_nXMosaic < 2 && m_nYMosaic < 2) return 0;
        int ix = 0;
        while (ix < m_nXMosaic - 1 && x >= static_cast<double>(ix + 1) * m_nTileCols) ++ix;
        int iy = 0;
        while (iy < m_nYMosaic - 1 && y >= static_cast<double>(iy + 1) * m_nTileRows) ++iy;
        return iy * m_nXMosaic + ix;
    }

    std::vector<float> m_xGaps;
    std::vector<float> m_yGaps;
    std::vector<float> m_dZdX;  // frame widths per pixel along a row
    std::vector<float> m_dZdY;  // frame widths per pixel along a column
    std::vector<float> m_dZ0;
    std::vector<int> m_xStart;
    std::vector<int> m_yStart;
    std::string m_sFriendlyName;
    float m_fPixPerCm = 0.0f;  // stated for a 512-pixel frame
    float m_fCmToGrid = 0.0f;
    float m_fBrassSpacing = 0.0f;
    float m_fReadnoise = 0.0f;
    float m_fEPerADU = 0.0f;
    float m_fEPerPhoton = 0.0f;
    float m_fFaceRadius = 0.0f;
    float m_fLinearScale = 1.0f;
    int m_iBaselinePerExposure = 0;
    int m_iFullscale = 0;
    int m_nXMosaic = 1;
    int m_nYMosaic = 1;
    int m_nFrameCols = 512;
    int m_nFrameRows = 512;
    int m_nTileCols = 512;
    int m_nTileRows = 512;
    float m_fCos2tM = 0.0f;
    float m_fAirMu = 0.0f;
    float m_fFaceTrn = 0.0f;
    float m_fPhosphorEfficiency = 0.0f;
    float m_fMonRoll = 0.0f;
    float m_fTau = 0.0f;
    bool m_bIsShutterless = false;
};

// The process-wide current detector; it holds the type-1 defaults until first changed.
PhysChar* physCurrentDetector();

// The CONFIGURE values live in the command shell, above this library: the shell's CONFIGURE
// module registers its readers at start-up (argument given in full, e.g. "/BIAS"; the tile counts
// with the run's overrides applied). Until then syncFromCFGCOM raises.
using PFPHYSCFGINT = int (*)(const std::string& argname);
using PFPHYSCFGREAL = double (*)(const std::string& argname);
using PFPHYSCFGMOSAIC = int (*)();
void physSetConfigSource(PFPHYSCFGINT getInt, PFPHYSCFGREAL getReal, PFPHYSCFGMOSAIC getXMosaic,
                         PFPHYSCFGMOSAIC getYMosaic);
