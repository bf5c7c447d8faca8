// Reflection prediction over the detector: the record of one predicted index set and its
// hash, the marking of a predicted spot's area in a frame's pixels, and the prediction pass
// that scans a frame's rows on the pool and files the frame's reflections.
#pragma once

#include <cstdint>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/samp_lib.h"
#include "framebg/frq_lib.h"
#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/xformlib.h"
#include "xrayc/hash_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

// One predicted index set of a prediction pass.
struct IntpMarkedSpot {
    HKLKey m_key;
    CoordXYRaw m_xyraw;
    float m_rot1 = 0.0f;  // scan angle of the Ewald-sphere crossing
    int m_iSubsystem = 0;
    // 0: predicted inside the resolution limit; 1: beyond it but inside the padded limit;
    // otherwise the prediction's status
    int m_ier = 0;

    bool operator==(const IntpMarkedSpot& o) const { return m_key == o.m_key; }
};

// a = mnp * 0x4000FFFF + hkl * 1824726041 (32-bit wrap-around), then a + (a >> 16) with the
// sign kept.
int intpHash(const IntpMarkedSpot& s);

// Sets the top bit of every pixel inside the ellipse of the box round (xpred, ypred) of full
// sizes xsize, ysize; the box is clipped to the frame, the ellipse is that of the whole box.
// Safe on pool threads: each pixel's bit is set atomically.
void intpMarkArea(xrayc::XCFrame<unsigned int>* frame, const double& xpred, const double& ypred,
                  const double& xsize, const double& ysize);

// ---- prediction over detector rows ----

// The sample (0-based) and the component within it of file component iComponent: sample
// |iMap| - 1 and component iComp - 1, each falling back to 0 for a component of 8 or more,
// a map entry of 0, an iComp entry of 0 or less, or an index beyond the model.
void intpSelectComponent(const SampCompound& samp, int iComponent, int* iSample, int* iComp);

// The arguments of one row slice on the pool. One record per computing thread, kept for the
// process; only the thread running a slice touches its record while it runs.
struct IntpPredictRowsThread {
    // Runs intpPredictRows with the record's fields, then sets m_bHasResult. What the slice
    // raises is kept and raised again on the calling thread of the pass.
    static void entry(void* args);

    const SampCompound* m_samp = nullptr;
    const XformSpotParam* m_xspot = nullptr;
    const xrayc::FVector* m_spotsize = nullptr;
    const xrayc::FVector* m_rotaxis = nullptr;
    const SangAngles* m_sangles = nullptr;
    HashSet<IntpMarkedSpot>* m_marked = nullptr;
    xrayc::XCFrame<unsigned int>* m_frame = nullptr;
    float* m_respad = nullptr;
    float m_width = 0.0f;
    float m_resmax = 0.0f;
    float m_fFrameMidAngle = 0.0f;
    int m_iComponent = 0;
    int m_iFrom = 0;
    int m_iTo = 0;
    int m_nrows = 0;
    int m_ncols = 0;
    bool m_bRepredictWide = false;
    bool m_bAlpha12 = false;
    bool m_bHasResult = false;
    char m_Pad1[61] = {};
};

// One prediction pass of one frame and component at the goniometer angles sangles: scans
// the frame's rows (in slices on the pool), marks the pixels of every spot predicted within
// the padded resolution limit in frame, and files into setHklOn every reflection inside
// resmax whose crossing lies within -0.6 .. 0.5 frame widths of fFrameMidAngle, unless
// setHklPrev (may be null) already holds it. bRepredictWide false starts the frame afresh
// (setHklOn emptied, its entries taken out of their overlap chains); true adds to the
// earlier passes of the same frame. *respad receives the padded resolution limit. The
// sample model must be the current one of the index arithmetic. Main thread only.
void intpPredict(int nrows, int ncols, bool bRepredictWide, bool bAlpha12, const float& width,
                 const float& resmax, const float& fFrameMidAngle, const xrayc::FVector& spotsize,
                 const XformSpotParam& xspot, const SangAngles& sangles,
                 const xrayc::FVector& rotaxis, const SampCompound& samp, int iComponent,
                 float* respad, HKLSet* setHklPrev, HKLSet* setHklOn,
                 xrayc::XCFrame<unsigned int>* frame);

// The row scan of rows iFrom .. iTo - 1 into the slice's marked-spot set.
void intpPredictRows(int iFrom, int iTo, int nrows, int ncols, bool bRepredictWide, bool bAlpha12,
                     const float& width, const float& resmax, const float& fFrameMidAngle,
                     const xrayc::FVector& spotsize, const XformSpotParam& xspot,
                     const SangAngles& sangles_in, const xrayc::FVector& rotaxis,
                     const SampCompound& samp, int iComponent, float* respad,
                     HashSet<IntpMarkedSpot>* marked, xrayc::XCFrame<unsigned int>* frame);

// Fractional h, k, l (rows 0..2 of hklrow) at xy, xy + (dx, 0), xy + (2 dx, 0), ..., one point
// per column of hklrow.
void intpComputeRowHKLs(CoordXYRaw xy, const float& dx, const SangAngles& sangles,
                        const Orientation& ori, xrayc::FMatrix* hklrow);

// Angular samples a frame needs so that no index changes by more than half a step between
// two of them: twice the largest index change over the frame width at the frame's corner of
// highest 2-theta (the motion held to 1 / resmax per 0.25 degree when resmax > 0); 1 when
// nothing moves.
float intpComputeMinZSamples(int nrows, int ncols, const float& width, const float& resmax,
                             const SangAngles& sangles, const Orientation& ori);

// Marks the pixels of one predicted spot: the alpha-1 ellipse and, when the doublet is
// resolved, the alpha-2 ellipse, each as far as it is seen within the frame's angular window.
// rotaxis is not used.
void intpMarkSpotPixels(xrayc::XCFrame<unsigned int>* frame, const xrayc::DVector& v0,
                        const double& stl2, const xrayc::FVector& rotaxis, const CoordXYGeo& xygeo,
                        const CoordXYRaw& xyraw, const double& rot1, const SangAngles& sangles,
                        const double& fFrameMid, const double& widnom, const XformSpotParam& xspot,
                        const xrayc::FVector& dlambda, const Orientation& ori,
                        const xrayc::FVector& spotsize);

// What the last pass did, for inspection: the slices it ran, the marked-set lookups of new
// index triples, the spot predictions made and those carried over from the frame before (or
// from earlier in the frame), summed over its slices.
struct IntpPassCounts {
    int nSlices = 0;
    std::int64_t nLookups = 0;
    std::int64_t nPredictions = 0;
    std::int64_t nCarried = 0;
};
IntpPassCounts intpLastPassCounts();

// A pass takes a candidate's prediction over from the frame before while the orientation, the
// fixed angles, the detector and its coordinates are unchanged and the scan angle places the
// same roots; the result is the same to the bit. This makes the next pass of the component
// predict afresh (a new run may bring another spatial correction).
void intpForgetCarriedPredictions(int iComponent);

// The rows of a pass go to its slices by how fast each thread has been. This sets the slices'
// shares of the rows (made to sum to 1) until passes have measured others, as the split the
// next pass starts from; empty: even slices.
void intpSetSliceShares(const std::vector<double>& shares);
