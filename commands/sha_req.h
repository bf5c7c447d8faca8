// The initial spot-shape and orientation refinement of a run: passes of the engine over the
// run's first frames that settle the spot size, the orientation and the least-squares input
// before the frames are integrated for good; and the frame table's background line and frame
// label, which the run's own frame loop prints as well.
#pragma once

#include <string>

#include "crystal/samp_lib.h"
#include "engine/int_lib.h"
#include "refine/zentals.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

// Runs passes over the first frames of the run, each from file on, until the orientation
// errors are small (with nlsrefine not 0) and the spot size has settled, at most 10 passes.
// Sets in *sIn the orientation-update length, run number, overlap and force flags and the
// decimation, which also goes to *ls_mod; refines *spotsize (unless bFixedSpotSize) and samp.
// 0 when the passes ended: the end of the data after a pass's first frame only ends that pass,
// with the short-series warning. The prime step's code when it failed; the frame step's code
// when the first frame of a pass failed (-1 with intIsEndOfData: past the end of the data) or a
// later one failed for any other reason than the end of the data. Raises SHA 1 when the frame queue
// holds too few spots for the least squares, SHA 2 for a frame width below 0.0005 degrees.
int sha_req(const std::string& file, const std::string& dflt, int nrows, int ncols, double timeout,
            bool bUseDynamic, bool bFixedSpotSize, const IntRfOpt& sRef, const IntLsOpt& sLS,
            const double& widnom, const double& ortupdscale, const double& vnorm,
            const xrayc::FVector& rotaxis, int nlsrefine, SampCompound* samp, IntInOpt* sIn,
            xrayc::FVector* spotsize, int* ls_mod, double* avMissingV, double* excessiveMissingI,
            xrayc::DVector* hklOverlap, std::string* errstr, PINT_PUTSTRFUNC PUTSTR,
            PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// The frame's label in the frame table: its extension, or for a ".qfrm" frame the tail of
// the name from its last "_" (unless that is the name's first character).
void intreqPerFrameExtension(const std::string& sName, std::string* sLabel);

// The background line heading a block of the frame table: the fraction of background pixels
// updated (or that the best-plane background updates none), and the link's port with its
// client count when the link runs. A fraction below 0.25 under a static mask and recurrence
// background is marked and warned about.
void shaWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                    PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// ---- steps of the passes -----------------------------------------------------------------

// The engine and least-squares steps a pass runs, with the engine's own signatures: the prime
// step, the frame step, the frame-table row, the model-profile listing, the refinement entry
// and the spot-size estimate. Tests replace them with scripted stand-ins.
struct ShaSteps {
    int (*prime)(const std::string& file, const std::string& dflt, double timeout,
                 const IntInOpt& sIn, const float& widnom, const xrayc::FVector& spotsize,
                 const xrayc::FVector& rotaxis, SampCompound* samp, std::string* errstr,
                 PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
    int (*frame)(const std::string& file, const std::string& dflt, int iframe, const IntInOpt& sIn,
                 const IntRfOpt& sRef, const IntLsOpt& sLS, const float& widnom,
                 const xrayc::FVector& spotsize, const xrayc::FVector& rotaxis, const float& vnorm,
                 SampCompound* samp, xrayc::XCMatrix<float>* perFrame, int* n_ls_queue,
                 float* fracbgupd, float* fitscale, double* avMissingV, double* excessiveMissingI,
                 xrayc::DVector* hklOverlap, bool* bToppedReconst, std::string* errstr,
                 PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
    void (*printFrameStats)(const SampCompound& samp, const xrayc::XCMatrix<float>& perFrame,
                            int iFrame, const std::string& ext, bool bHeader,
                            PINT_PUTLINEFUNC PUTLINE);
    void (*printProfiles)(int irun, bool bAverage, bool bSkewness, PINT_PUTLINEFUNC PUTLINE);
    int (*ls)(ZentaLSResultsType itype, bool bLocal, SampCompound* samp, SampCompound* samp2,
              const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots,
              int* ls_code, PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE,
              PINT_PUTWARNFUNC PUTWARN);
    void (*newSpotSize)(int iPass, bool bWide, bool bUpdate, bool bTooMuchOverlap,
                        const double& fracBG, xrayc::DVector* newSize);
};

// The engine's own steps.
ShaSteps shaEngineSteps();
// The steps the passes, and the frame loop of a run, run from now on.
void shaSetSteps(const ShaSteps& steps);
ShaSteps shaCurrentSteps();
