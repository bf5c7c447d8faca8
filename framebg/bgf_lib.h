// The running background of an integration run: one process-wide frame of 32-bit fixed-point
// pixels (counts x 256) into which every frame step folds the new frame, the frame offsets
// measured against it, and the variance scale applied to background estimates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/vec_lib.h"

// The listing callbacks of this folder: a line writer (0 when written) and a warning writer
// (level, end-of-warning flag, text).
typedef int (*BGF_PUTLINEFUNC)(const std::string& line);
typedef int (*BGF_PUTWARNFUNC)(int level, bool bEOW, const std::string& text);

// The global background offset of one queued frame, in counts x 256: background minus the
// scaled frame. The frame queue keeps one per slot.
class FrqOffset {
  public:
    float getOffset() const { return m_offset; }
    // Computes the offset of p against the running background (bg does not enter), stores it
    // and returns it.
    float updateOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                       const xrayc::XCFrame<unsigned int>* bg, int iRoughOffset);

    bool m_have_offset = false;
    float m_offset = 0.0f;
};

// The running background. A pixel value b means b / 256 counts; a value with bit 31 set lies
// outside the active-pixel mask and is never touched; 0x7FFFFFFF marks a topped pixel.
class BGFrame {
  public:
    static constexpr int LG_QSCALE = 8;
    static constexpr int QSCALE = 256;
    static constexpr int HALF_QSCALE = 128;

    xrayc::XCFrame<unsigned int>* frame() const { return m_pframe.get(); }
    // Takes the frame (or none) as the background of a new run; the smoothed fraction of
    // updated pixels starts afresh with it.
    void setFrame(std::unique_ptr<xrayc::XCFrame<unsigned int>> p);
    int log2Length() const { return m_length; }
    // L is held to 0..8 (1 to 256 frames).
    void setLog2Length(int l) { m_length = l < 0 ? 0 : (l > 8 ? 8 : l); }
    int length() const { return 1 << m_length; }
    float varscale() const { return m_varscale; }
    void setVarScale(float v) { m_varscale = v; }

    std::unique_ptr<xrayc::XCFrame<unsigned int>> m_pframe;
    int m_length = 4;
    float m_varscale = 0.0f;
};

BGFrame* bgfFrame();

// Worker records of the row-sliced operations, one per computing thread, each on its own
// cache line. A slice's error is kept in its record and raised again by the caller.
struct alignas(64) bgfUpdateRowsThread {
    static void entry(void* args);

    const xrayc::XCFrame<unsigned int>* m_pframe = nullptr;
    int m_iFrom = 0;
    int m_iTo = 0;
    int m_iFrameScale = 256;
    unsigned int m_iMaxUnscaledPixel = 0xFFFFFF;
    int m_iOff = 0;
    int m_nUpd = 0;
    int m_nTopped = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

struct alignas(64) bgfComputeOffsetRowsThread {
    static void entry(void* args);

    int64_t m_sumFrame = 0;
    int64_t m_sumBg = 0;
    const xrayc::XCFrame<unsigned int>* m_p = nullptr;
    int m_iFrom = 0;
    int m_iTo = 0;
    int m_iFrameScale = 256;
    unsigned int m_iMaxUnscaledPixel = 0xFFFFFF;
    int m_iRoughOffset = 0;
    int m_nOff = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// Folds one frame into the background after measuring its global offset (stored in
// *offsets). framescale is the frame's coincidence factor; zsize / |widnom| is the number of
// frames a spot spans (widnom 0 leaves the variance scale alone); isCCD does not enter.
// *nupd = pixels updated; returns the pixels topped.
int bgfUpdate(bool isCCD, const xrayc::XCFrame<unsigned int>* pframe, float zsize, float widnom,
              float framescale, int* nupd, FrqOffset* offsets);
// The update of all rows, sliced over the computing threads; returns the topped count.
int bgfUpdateAllRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrameScale,
                     unsigned int iMaxUnscaledPixel, int ioff, int* nupd);
// The update of rows iFrom..iTo-1 (main thread; the slices of bgfUpdateAllRows run it on the
// workers).
int bgfUpdateRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrom, int iTo, int iFrameScale,
                  unsigned int iMaxUnscaledPixel, int ioff, int* nupd);

// Background minus the scaled frame, counts x 256, over the even rows and columns.
double bgfComputeGlobalOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                              int iRoughOffset);
// The exact sums of the global offset over rows iFrom..iTo-1 (main thread, like bgfUpdateRows).
void bgfComputeOffsetRows(const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo,
                          int iFrameScale, unsigned int iMaxUnscaledPixel, int iRoughOffset,
                          int* noff, int64_t* sumFrame, int64_t* sumBg);
// The local offset around the spot box x0..x1, y0..y1 (inclusive); false with 0 when no box
// up to a quarter of the frame holds enough accepted pixels. Safe on worker threads while the
// background does not change.
bool bgfComputeIndividualOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                                int iRoughOffset, int iXCen, int iYCen, int x0, int y0, int x1,
                                int y1, float* bgoffset);

// The variance scale of an average over n frames seen by a spot spanning m frames, with the
// fraction fracupd of pixels updated per frame; stored in the background and returned (1,
// not stored, when n or m is below 1).
float bgfSetVarScale(int n, int m, float fracupd);
// The value of a threshold curve binned in scaled sine-theta at ist of istmax.
float bgfGetThreshold(int ist, int istmax, const xrayc::XCVector<float>& threshCurve);

// Start of an INTEGRATE command: forgets the last aperture frame.
void bgfInitializeIntegration();
// End of a run: releases the background and ends the dynamic masks.
void bgfTerm();
