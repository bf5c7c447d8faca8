// The running background of an integration run: one process-wide frame of 32-bit fixed-point
// pixels (counts x 256) into which every frame step folds the new frame, the frame offsets
// measured against it, and the variance scale applied to background estimates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geometry/sang_lib.h"
#include "profiles/skew_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mem_lib.h"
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

    // The initial background of a run built from its first frames, with the retries of a weak
    // or short series, into the object's frame (which must have the run's size). 0, or -1 with
    // the reason in *errstr. The run's end-of-run record is left as it was before.
    int bgfMakeInitialBG(const std::string& file, const std::string& dflt, int nrows, int ncols,
                         int nexp, double timeout, bool bIsVKT, bool bSuppressMIRAL, int nframes,
                         float in_bgrange, int* nsummed, int* nshort, float* time1,
                         SangAngles* start_angles, SangAngles* avangles, float* timesum,
                         float* rangesum, std::string* errstr, BGF_PUTLINEFUNC PUTLINE,
                         BGF_PUTWARNFUNC PUTWARN);
    // One build: a pass for each pixel's minimum, a pass averaging the values within 3 sigma
    // above it, then the header of the initial-background file. 0 or -1.
    int bgfMakeInitialBgPass(const std::string& file, const std::string& dflt, int nrows, int ncols,
                             int nexp, double timeout, bool bIsVKT, bool bSuppressMIRAL,
                             int nframes, float in_bgrange, bool bNoInterleave, int* nseries,
                             int* nsummed, int* nshort, int* nInterleaveUsed, float* time1,
                             SangAngles* start_angles, SangAngles* avangles, float* timesum,
                             float* rangesum, float* med_circle, std::string* errstr,
                             BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN);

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
// The update of all rows, sliced over the computing threads; returns the topped count. The
// update's and the global offset's slices are as long as their threads' recent speeds allow.
int bgfUpdateAllRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrameScale,
                     unsigned int iMaxUnscaledPixel, int ioff, int* nupd);
// The update of rows iFrom..iTo-1 (main thread; the slices of bgfUpdateAllRows run it on the
// workers).
int bgfUpdateRows(const xrayc::XCFrame<unsigned int>* pframe, int iFrom, int iTo, int iFrameScale,
                  unsigned int iMaxUnscaledPixel, int ioff, int* nupd);

// Background minus the scaled frame, counts x 256, over the even rows and columns.
double bgfComputeGlobalOffset(const xrayc::XCFrame<unsigned int>* p, float framescale,
                              int iRoughOffset);
// Sets the shares (made to sum to 1) of the rows that the update's and the global offset's
// slices start from, and of the samples of the rough offset's, until calls have measured others;
// empty: even slices.
void bgfSetRowShares(const std::vector<double>& shares);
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

// Start of an INTEGRATE command: the module's state made afresh (no background, the default
// length and variance scale, no last aperture frame, even slices); the frame-header reader
// registered at start-up is kept.
void bgfInitializeIntegration();
// End of a run: releases the background and ends the dynamic masks.
void bgfTerm();

// ---- input names ----

// Resolves an input name or keyword ("$NEW", "$NULL", "$DYN", "$OLD", "$LE", "$XA", empty)
// of the extension ext ("._ib", "._am", "._le", "._xa") for the run whose frame is frame:
// *filename and *dflt to open it by, whether it names dynamic masks, whether it exists, and
// whether a missing or wrong file is fatal (a name given explicitly). Returns whether a new
// one is to be made.
bool bgfParseInputName(const std::string& in, int iformat, const std::string& outdir,
                       const std::string& ext, const std::string& frame, std::string* filename,
                       std::string* dflt, bool* bDyn, bool* bExists, bool* fatal);
// Raises the frame library's error, naming the file, when the file that a mask or background
// input names (a keyword names none) cannot be read: what the run would meet after its
// background is made, found before. A file is asked without opening it; only a frame of an
// index file ("name#n") is opened to find it.
void bgfCheckNamedInput(const std::string& in, const std::string& ext);

// ---- active-pixel mask ----

class Orientation;

// Reads or makes the run's active-pixel mask (*amname in: the mask input, out: the file used),
// writes a new one, and flags its inactive pixels (bit 31) in the running background. With
// "$DYN" the dynamic masks are set up too (*bUseDynamic), waiting up to timeout seconds for
// masks not yet written. *errstr names the file being processed when an error leaves.
int bgfActiveMask(const std::string& framename, const std::string& dflt, const std::string& outdir,
                  std::string* amname, const Orientation& ori, float swing, float actthresh_in,
                  int median, int ishrink, bool* bUseDynamic, std::string* errstr,
                  BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN, double timeout = 0.0);

// A new mask (0 or 127) from the smooth image bg (the background in counts x 256, or a
// despiked long exposure in counts), limited by the aperture frame pXA (may be absent).
void bgfMakeNewMask(const xrayc::XCFrame<unsigned int>* bg, const xrayc::XCFrame<unsigned int>* pXA,
                    bool bIsLeFrame, int nrows, int ncols, const Orientation& ori, float swing,
                    float thresh, int imed, int ishrink, xrayc::XCFrame<unsigned char>* pmask,
                    bool* bCircular);
// The 64-entry threshold curve over scaled sine-theta.
void bgfMakeThresholdCurve(const xrayc::XCFrame<unsigned int>* bg, int nrows, int ncols, int ibias,
                           int istmax, const xrayc::XCFrame<unsigned short>* st, float thresh,
                           bool bCircularOrMultiwire, bool bIsLeFrame,
                           xrayc::XCVector<float>* threshCurve);
// 16384 sin(theta) of every pixel, and the largest value.
void bgfMakeSinThetaFrame(int nrows, int ncols, const Orientation& ori, float swing, int* istmax,
                          xrayc::XCFrame<unsigned short>* pSTFrame);

// ---- mask filters and resolution limit ----

// Majority filter: a pixel becomes active (127) only when more than (m*m + 1) / 2 of the
// m x m square (m = 2 nHalf + 1) around it are active in temp, the mask's copy; pixels within
// nHalf of an edge are not written. Column-sliced: each slice writes its own columns.
struct alignas(64) bgfMedFilterMaskColsThread {
    static void entry(void* args);

    xrayc::XCFrame<unsigned char>* m_pmask = nullptr;
    const xrayc::XCVector<unsigned char>* m_temp = nullptr;
    std::vector<int>* m_sumTRUEs = nullptr;
    int m_iFrom = 0;
    int m_iTo = 0;
    int m_nHalf = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// Erosion by the disc of chord half-widths ncircle (origin -nHalf), row-sliced.
struct alignas(64) bgfShrinkMaskRowsThread {
    static void entry(void* args);

    xrayc::XCFrame<unsigned char>* m_pmask = nullptr;
    const xrayc::XCVector<unsigned char>* m_temp = nullptr;
    const xrayc::XCVector<int>* m_ncircle = nullptr;
    int m_iFrom = 0;
    int m_iTo = 0;
    int m_nHalf = 0;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// Window start columns iFrom..iTo-1; sumTRUEs is the slice's scratch of counts.
void bgfMedFilterMaskCols(xrayc::XCFrame<unsigned char>* pmask,
                          const xrayc::XCVector<unsigned char>& temp, std::vector<int>* sumTRUEs,
                          int iFrom, int iTo, int nHalf);
void bgfMedFilterMaskAllCols(xrayc::XCFrame<unsigned char>* pmask,
                             const xrayc::XCVector<unsigned char>& temp, int nHalf);
// Rows iFrom..iTo-1: an inactive or border pixel whose disc holds some active pixels, but fewer
// than others, clears its disc.
void bgfShrinkMaskRows(xrayc::XCFrame<unsigned char>* pmask,
                       const xrayc::XCVector<unsigned char>& temp,
                       const xrayc::XCVector<int>& ncircle, int iFrom, int iTo, int nHalf);
void bgfShrinkMaskAllRows(xrayc::XCFrame<unsigned char>* pmask,
                          const xrayc::XCVector<unsigned char>& temp,
                          const xrayc::XCVector<int>& ncircle, int nHalf);
// Erodes by a disc of radius min(nshrink, 15) and clears a border that wide; nshrink below 1
// clears only the outermost pixels. temp is a work area of the mask's size.
void bgfShrinkActiveMask(xrayc::XCFrame<unsigned char>* pmask, int nrows, int ncols, int nshrink,
                         xrayc::XCVector<unsigned char>* temp);
// Flags (all 32 bits) every background pixel beyond the d-spacing res (Angstrom); returns the
// pixels inside the limit that were not flagged before.
int bgfMaskResolution(const Orientation& ori, float swing, float res);

// ---- initial background ----

// Worker record of one pass step over a range of pixels.
struct alignas(64) bgfIBgPassPixelsThread {
    static void entry(void* args);

    const xrayc::XCFrame<unsigned int>* m_p = nullptr;
    xrayc::MemUnsetVector<uint32_t>* m_minPixel = nullptr;
    xrayc::MemUnsetVector<int64_t>* m_sumPixel = nullptr;
    xrayc::MemUnsetVector<uint16_t>* m_numPixels = nullptr;
    int64_t m_fSumMinQ = 0;
    int64_t m_fNMin = 0;
    float m_fThreshMaxQ = 0.0f;
    int m_iPass = 0;
    int m_iFrom = 0;
    int m_iTo = 0;
    int m_iFrameScale = 256;
    unsigned int m_iMaxUnscaledPixel = 0xFFFFFF;
    bool m_bHasResult = false;
    bool m_bHasErr = false;
    xrayc::XCErr m_err;
};

// One pass step of the initial-background build over every pixel of a frame, sliced over the
// computing threads. Passes 0 and 1 keep each pixel's minimum scaled value (minPixel) and give
// the exact sum and count of the minima; later passes add every value within 3 sigma above
// min(minimum, fThreshMaxQ) to sumPixel and count it in numPixels.
void bgfIBgPass(int iPass, const xrayc::XCFrame<unsigned int>* p, int iFrameScale,
                unsigned int iMaxUnscaledPixel, float fThreshMaxQ, int64_t* fSumMinQ,
                int64_t* fNMin, xrayc::MemUnsetVector<uint32_t>* minPixel,
                xrayc::MemUnsetVector<int64_t>* sumPixel,
                xrayc::MemUnsetVector<uint16_t>* numPixels);
// The same for pixels iFrom..iTo-1.
void bgfIBgPassPixels(int iPass, const xrayc::XCFrame<unsigned int>* p, int iFrom, int iTo,
                      int iFrameScale, unsigned int iMaxUnscaledPixel, float fThreshMaxQ,
                      int64_t* fSumMinQ, int64_t* fNMin, xrayc::MemUnsetVector<uint32_t>* minPixel,
                      xrayc::MemUnsetVector<int64_t>* sumPixel,
                      xrayc::MemUnsetVector<uint16_t>* numPixels);
// A run of values base[from..to) of one row.
struct BgfSpan {
    int64_t from = 0, to = 0;
};
// The k-th smallest (counted from 0) of the non-negative values in the spans: the value a sort
// of them would put at k. Found a digit at a time from the top, each digit's counts made on
// every computing thread, so the values are neither gathered nor sorted. k must be less than
// the number of values, and a negative value is refused.
int64_t bgfKthSmallest(const int64_t* base, const std::vector<BgfSpan>& spans, int64_t k);
// The frame-header reader of the integration engine (time, requested time, angles, width,
// requested width, size, monitor counts, rescan, A/D bias, coincidence, linear scale), which
// the program registers at start-up; the initial-background build needs it.
typedef void (*BGF_FRAMEINFOFUNC)(xrayc::XCFrame<unsigned int>* p, float* time, float* reqtime,
                                  SangAngles* sangs, float* width, float* reqwidth, int* nrows,
                                  int* ncols, int* moncounts, float* rescan, float* adbias,
                                  float* coincidence, float* linear);
void bgfSetFrameInfoSource(BGF_FRAMEINFOFUNC f);

// Sets up a run's running background: reads the initial-background file named by *bgname
// (a name, or a keyword such as "$OLD" or "$NEW"; replaced by the file used) as counts x 256,
// or builds one from the run's first frames and writes it. An explicitly named file of an old
// version or the wrong size is an error; with a keyword it is rebuilt. Gives the run values
// of the background and the intensity normalisation *vnorm (degrees per minute). 0, or the
// failing build's status with the reason in *errstr.
int bgfInit(const std::string& file, const std::string& dflt, int nrows, int ncols, int nexp,
            int iformat, float ttm, float monroll, double timeout, bool bIsVKT, int nframes,
            float in_bgrange, const std::string& outdir, std::string* bgname, int* nsummed,
            int* nshort, float* time1, SangAngles* start_angles, SangAngles* avangles,
            float* timesum, float* rangesum, float* vnorm, std::string* errstr,
            BGF_PUTLINEFUNC PUTLINE, BGF_PUTWARNFUNC PUTWARN);

// Writes the running background as counts (rounded) to a frame file; title (may be absent)
// becomes its title. Format 100 writes the current native format, any other the older one
// with the monochromator values.
void bgfWrite(const std::string& bgname, const std::string& dflt, const std::string* title,
              int iformat);
// While one lives, the new initial background of bgfInit and the new mask of bgfActiveMask are
// written to temporaries beside their files, each on a thread of its own (the sync waits for
// the disk), and the run reads them from there. They take their files' names only by
// commit(), once the run's reflections are in place: a run that keeps none (it failed, or was
// interrupted) leaves the files of an earlier run as they were, and its temporaries go. One
// made while another lives leaves the frames to that one: it may wait for the writes, but
// dropping or committing them is the outer's.
class BgfRunFrames {
  public:
    BgfRunFrames();
    ~BgfRunFrames();
    BgfRunFrames(const BgfRunFrames&) = delete;
    BgfRunFrames& operator=(const BgfRunFrames&) = delete;
    // Waits for the writes; raises the write error of the first that failed, which every later
    // settle and commit raises again until the outer one goes (the outer then drops every held
    // frame).
    void settle();
    // The outer one: settles, then puts the frames in place; raises the error of one that could
    // not be. An inner one does nothing.
    void commit();

  private:
    bool m_bOwner;
};

// A local background plane I = A*x + B*y + C in raw counts around a spot's centre pixel (x the
// column, y the row relative to it), with the variances of A, B and C, the chi-square per point
// and the number of pixels fitted.
struct BgfPlane {
    double m_A = 0;
    double m_B = 0;
    double m_C = 0;
    double m_AVar = 0;
    double m_BVar = 0;
    double m_CVar = 0;
    double m_GoF2 = 0;
    int m_npts = 0;
};

// The plane background of the spot box x0..x1, y0..y1 (inclusive) around (iXCen, iYCen): the
// peak is removed by skewness first. Returns the background pixels left (0 when no plane was
// fitted; coeff then all zero). Safe on pool threads; needs the running background.
int bgfComputePlaneBG(const xrayc::XCFrame<unsigned int>* p, int iXCen, int iYCen, int x0, int y0,
                      int x1, int y1, BgfPlane* coeff);
// Fills the calling thread's pixel set with the box around the spot, grown until iMinPoints
// pixels are usable (inactive and excluded pixels are gathered as class ignore), and hands it
// back in q (valid until the thread gathers again). The pixels gathered, or 0.
int bgfGatherPlane(const xrayc::XCFrame<unsigned int>* p, int iMinPoints, int iXCen, int iYCen,
                   int x0, int y0, int x1, int y1, SkewPixels** q);
// Least-squares plane over the usable pixels; -1 (coeff untouched) with fewer than 4.
int bgfFitPlane(const SkewPixels* q, BgfPlane* coeff);
// Removes the peak: the brightest pixels become ignore until the rest is not skewed upward.
int bgfMarkPlaneOutliers(SkewPixels* q);
