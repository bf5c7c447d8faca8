// The shared state and helpers of the orientation refinement's files: the error family, the
// component and parameter limits, the tie bits of the constraint masks, the sample listing's
// blocks, the objective's per-reflection rows, sums, summation context and per-thread state, and
// the module's state record (ZentaLSState). Internal to refine/: callers use refine/zentals.h.
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "geometry/geo_lib.h"
#include "refine/zentals.h"
#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"

namespace zentalsi {

const char* const Facility = "ZENTALS";
constexpr int FacilityNumber = 2010;
constexpr int DbgLevel = 1;

class ZentaLSErr : public xrayc::XCErr {
  public:
    ZentaLSErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};
class ZentaLSErrBadComponent : public ZentaLSErr {
  public:
    explicit ZentaLSErrBadComponent(int line)
        : ZentaLSErr(1, line, "Bad component number in orientation refinement") {}
};
class ZentaLSErrQueueTooSmall : public ZentaLSErr {
  public:
    explicit ZentaLSErrQueueTooSmall(int line)
        : ZentaLSErr(2, line, "Requested number of reflections won't fit in queue") {}
};
class ZentaLSErrPlotWrite : public ZentaLSErr {
  public:
    ZentaLSErrPlotWrite(int line, const std::string& name, const std::string& why)
        : ZentaLSErr(6, line, "Can't write least-squares plot frame " + name + ": " + why) {}
};
class ZentaLSErrQueueCopyMem : public ZentaLSErr {
  public:
    explicit ZentaLSErrQueueCopyMem(int line)
        : ZentaLSErr(5, line, "Not enough memory to copy global-refinement reflection queue") {
        setNoMemory();
    }
};

constexpr int kMaxHiCor = 10;
constexpr int kMaxComponents = 8;
constexpr int kNParamMax = 29;
constexpr int kNMasks = 28;

// Mask bits of the soft and hard tie of component index 1..7 (index 0 is never tied).
constexpr int iSoftConstrBits[8] = {0, 10, 12, 14, 20, 22, 24, 26};
constexpr int iHardConstrBits[8] = {0, 11, 13, 15, 21, 23, 25, 27};

inline bool validComp(int icomp) {
    return icomp >= 0 && icomp < kMaxComponents;
}

// A value rounded to single precision. Kept out of line: GCC 12 at -O3 vectorises the
// rounding of the two zeros away when it is written inline.
[[gnu::noinline]] inline double toSingle(double x) {
    return static_cast<float>(x);
}

// ---------------------------------------------------------------- the sample's listing

// What the listing of one refinement reads besides the records.
struct SampleListing {
    const SampCompound* samp;
    int isamp;  // from 0
    int ncomp;
    PINT_PUTLINEFUNC put;

    // S.C(F) of component c
    std::string scf(int c) const {
        return xrayc::strPrintf("%d.%d(%d)", isamp + 1, c + 1, samp->sc_nInFile(isamp, c) + 1);
    }
};

// Blocks 1 to 3: heading, inter-component constraint notes and the component-count warning.
void listHeading(const SampleListing& L, ZentaLSType type, int iComponent, int nReflTot,
                 PINT_PUTWARNFUNC PUTWARN);
// Block 4: the settings of the refinement.
void listSettings(const SampleListing& L, const ZentaLSUserStuff& u, double wave, double relesd);
// Block 5: the reflection summary.
void listReflections(const SampleListing& L, const ZentaLSUserStuff& u, const ZentaLSResults* r,
                     const int* nInput, int nReflTot, const double* overall);
// Blocks 6 to 18: the results of a converged or not worsened refinement; held flags the
// components held for too few spots, whose own cells are listed without deviations.
void listResults(const SampleListing& L, int iVerbosity, ZentaLSResultsType itype,
                 ZentaLSUserStuff* u, const ZentaLSPar& par, ZentaLSResults* r, const bool* held,
                 int nCells, const float& pixpercm, double F, double gof, int kount, int nfiltered,
                 int ls_ier);

// ---------------------------------------------------------------- the objective

// Finite-difference increments by flat parameter index.
constexpr double kDInc[kNParamMax] = {
    0.05, 0.05, 0.05, 0.25, 0.25, 0.25,  // cell
    0.25, 0.25, 0.25,                    // Euler angles
    0.1,  0.1,  0.1,  0.2,  0.2,  0.2,   // detector corrections
    0.25, 0.25,                          // omega and chi zero
    2.0,  2.0,  2.0,                     // crystal translations
    0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01,
};
// A scan-angle difference of this many degrees or more makes a derivative unusable; so does
// a position difference of kLimitReduced pixels on the 512 scale.
constexpr double kLimitDeg = 10.0;
// The flat indices of the omega zero and of the first crystal translation.
constexpr int kFirstZero = 15;
constexpr int kFirstTranslation = 17;
constexpr double kLimitReduced = 50.0;
// Reflections are summed in chunks of this many queue positions, each in order, and the
// chunk sums added in order: the totals then do not depend on how slices fall.
constexpr int kChunk = 256;

// Exclusion marks in a queued record.
constexpr char kMarkNone = 0;
constexpr char kMarkKept = 1;     // excluded for the rest of the refinement
constexpr char kMarkPending = 2;  // failed prediction in the current trial

// One reflection's contribution: residuals, weights and the derivatives of x, y and the scan
// angle by every flat parameter of its component.
struct Row {
    double r[3];
    double w[3];
    double d[3][kNParamMax];
    double vmod2;
    bool hasV;  // vmod2 counts for the resolution range
    bool used;
    bool excluded;  // by the reciprocal-lattice-vector test
};

// Sums of a run of reflections: normal equations over the component's columns and the
// statistics of the settings block.
struct Acc {
    double lhs[kNParamMax];
    double nrm[kNParamMax * kNParamMax];
    double f[3], s[3], r2[3], esd[3];
    int n[3];
    int npts, nexcl, nv;
    double vmin, vmax;

    void clear(int m) {
        std::fill(lhs, lhs + m, 0.0);
        std::fill(nrm, nrm + m * m, 0.0);
        for (int a = 0; a < 3; ++a) f[a] = s[a] = r2[a] = esd[a] = 0.0, n[a] = 0;
        npts = nexcl = nv = 0;
        vmin = 1.1e12;
        vmax = -1.1e12;
    }
};

// What the summation of one component reads, the same for every slice.
struct SumContext {
    const ZentaLSPar* par;
    const ZentaLSUserStuff* user;
    const ZentaLSReflQueue* queue;
    int icomp;
    int kount;
    int nq;              // Q-vectors of the sample
    double amat[9];      // orientation matrix, column by column
    double damat[9][9];  // perturbed matrices of the cell constants and Euler angles
    double q[3][3];      // Q-vectors
    double wave, dpix0, rlverr2, limitPix;
    int m;                  // columns the component's parameters reach
    int colOf[kNParamMax];  // local column of each flat parameter, -1 none
    int cols[kNParamMax];   // solver index of each local column
    // The steps every reflection takes alike: the detector corrections and the crystal
    // translations, each stepped by its increment and then five times it, and the tilts of the
    // detector (the component's own, then the pitch, roll and yaw as stepped).
    double detp[12][6];
    double trans[6][3];
    GeoTilt tilts[7];
    // residual plots of the final evaluation, or none
    xrayc::XCFrame<unsigned short>* plotX;
    xrayc::XCFrame<unsigned short>* plotY;
    xrayc::XCFrame<unsigned short>* plotN;
};

// The state of the callback: the module's own (ZentaLSState::fg) for refinements of the module's
// queues, or a pool thread's while it refines queues of its own.
struct FGState {
    xrayc::XCMatrix<double> amat[8];
    xrayc::XCMatrix<double> damat[8][9];
    xrayc::DVector q[3];
    // summation scratch, grown as needed
    std::vector<Acc> chunks;
    std::vector<Row> rows;  // rows of chunks that straddle a slice boundary
    // Rows of pieces of an offered evaluation, by position. Left unset: only the pieces that
    // helpers share write theirs, and a page no piece writes is never touched.
    std::unique_ptr<Row[]> pieceRows;
    size_t nPieceRows = 0;
    std::vector<int> boundarySlot;  // per chunk: its first row in rows, or -1
    std::vector<int> lastSlices;
    std::vector<int> sliceStarts;  // of the last summation's slices
    std::unique_ptr<xrayc::XCFrame<unsigned short>> plotX, plotY, plotN, plotTemp;
    bool bFirst = true;
    // acceptance of the last trial, mirroring the solver: a smaller F is accepted
    double acceptedF = 0.0;
    double trialF = 0.0;
    bool trialPending = false;
    bool trialAccepted = false;  // the last trial settled
    // The last evaluation of a trial: its problem, settings block, queues and parameters. The
    // final evaluation that follows an accepted trial at the same parameters sums the same rows
    // to the same bits, so it keeps the trial's sums instead.
    const ZentaLSPar* trialPar = nullptr;
    const ZentaLSUserStuff* trialUser = nullptr;
    const ZentaLSReflQueue* trialQueues = nullptr;
    std::vector<double> trialParams;
    std::vector<size_t> trialSizes;

    FGState() {
        for (auto& v : q) v.resize(3, 0);
    }
    // the plot frames are made by the first refinement that plots
    void makePlots() {
        if (plotX) return;
        plotX = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotX", 512, 512);
        plotY = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotY", 512, 512);
        plotN = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotN", 512, 512);
        plotTemp = std::make_unique<xrayc::XCFrame<unsigned short>>("LSPlotTemp", 512, 512);
    }
};

// ---------------------------------------------------------------- the module's state

// The local refinements' accumulators: by sample and component, and per sample.
struct LocalSums {
    ZentaLSLocal Loc_comp[kMaxComponents][kMaxComponents];
    ZentaLSLocal Loc_overall[kMaxComponents];
};

// Everything of the refinement that outlives a call, in one record; the files that write each
// part are named beside it.
struct ZentaLSState {
    ZentaLSSettings settings;  // zentals.cpp: zentalsSetWtAndFilt
    // the settings block and the frame zentaLSInit remembers (zentals.cpp)
    ZentaLSUserStuff userStuff;
    float lsWidth = 0.25f;
    int lsRows = 512;
    int lsCols = 512;
    // the reflection queues (zentals_queues.cpp; the Monte-Carlo series in zentals_mc.cpp)
    ZentaLSReflQueue mQueue[ZENTALS_NQUEUES];
    std::deque<ZentaLSReflQueue> mQueueStack;
    int mMaxQueueSize = 0;
    ZentaLSRefl putRec;  // zentaLSPutRefl's record, its vectors' storage reused from call to call
    // the Monte-Carlo settings (zentalsSetMonteCarlo) and the last draw (zentals_mc.cpp)
    ZentaLSMonteCarloPar mMonteCarloPar;
    ZentaLSMonteCarloDraw mcDraw;
    // the local averages (zentals_local.cpp)
    SampCompound Loc_samp;
    LocalSums local;
    // the refinement entry's records, twin laws and senders (zentals_entry.cpp, zentals_send.cpp)
    ZentaLSResults entryRecords[2 * kMaxComponents];  // two passes of eight components
    xrayc::XCMatrix<double> twinLaw{3, 3, 0, 0};
    float twinBuf[9] = {};
    ZENTALS_SENDBEGTWINFUNC mSendBegTwin = nullptr;
    ZENTALS_SENDTWINFUNC mSendTwin = nullptr;
    ZENTALS_SENDENDTWINFUNC mSendEndTwin = nullptr;
    ZentaLSClientSenders senders;
    // the objective (zentals_objective.cpp, zentals_sums.cpp) and the sample's results
    // (zentals_sample.cpp)
    FGState fg;                   // of refinements of the module's queues
    ZentaLSReflQueue emptyQueue;  // never written: the queue of a component outside the file's
    ZentaLSSumHelp::Board* sumBoard = nullptr;  // of the ZentaLSSumHelp that lives, if one does
    xrayc::DVector dVoldCell{6, 0};             // the volume's derivatives by the cell constants
};

// The module's one instance, defined in zentals.cpp.
ZentaLSState& zentaLSState();

// The callback's state of the calling thread: its own while it refines on its own queues.
FGState& fgState();
// The queues of the refinement running on this thread.
ZentaLSReflQueue* workQueues();
// Sums component icomp's queue into the problem and the settings block.
void zentaLS_FG_SumAllReflections(const SumContext& c, ZentaLSReflQueue& queue, ZentaLSPar* par,
                                  ZentaLSUserStuff* u);

}  // namespace zentalsi
