// The integration request of one run: the record the INTEGRATE handler fills for every run,
// the checks that settle a run against its inputs, and the run's listings.
#pragma once

#include <string>
#include <vector>

#include "commands/sha_req.h"
#include "crystal/samp_lib.h"
#include "engine/int_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/vec_lib.h"

// ---- request record ----------------------------------------------------------------------

// One run as the handler describes it. Reals at or below -9990 and integers of -9999 mean
// "not given"; the members are documented where the run uses them.
struct IntReqInput {
    std::string m_title;
    std::string m_file;  // first frame of the run
    std::string m_dflt;
    std::string m_outdir;
    std::string m_bgname;
    std::string m_amaskname;
    std::string m_spaname;
    std::string m_krpname;
    std::string m_outname;
    // Where the run's unsorted file is held for removal on an interrupt, from before it is made
    // until the caller is done with it; null: not held once the run has closed it.
    xrayc::SigTemp* m_unsortedHold = nullptr;
    std::vector<int> m_locmask;  // one refinement mask per sample
    std::vector<double> m_startang{-9999., -9999., -9999., -9999.};  // 2-theta, omega, phi, chi
    double m_timeout = 0.0;
    double m_ortupdscale = 1.0;
    double m_resmax = 0.0;
    double m_fiovsmin = 0.0;
    double m_fmu = 0.0;
    double m_facetrn = 0.0;
    double m_phosphor_efficiency = 0.0;
    double m_tau = 0.0;
    double m_ttm = 0.0;
    double m_angrange = -9999.0;  // frame width; above -9990 it replaces the header's
    double m_spread = 0.0;
    double m_xspotsize = 0.0;
    double m_yspotsize = 0.0;
    double m_ssbias = 1.0;
    double m_esdscale = 1.0;
    double m_actthresh = 0.0;
    double m_strongthresh = 0.0;
    double m_profthresh = 0.0;
    double m_dProfileLsWorstRes = 0.0;
    double m_dProfileLsNSigMax = 0.0;
    double m_dProfileLsWeight = 0.0;
    double m_exposure = 0.0;
    double m_machine_error = 0.0;
    double m_monroll = 0.0;
    double m_volscale0 = 1.0;
    double m_voltarget = 1.0;
    double m_volangstroms = 0.0;
    double m_twinboxratio = 0.0;
    double m_twinseparation = 0.0;
    double m_twinmincomvol = 0.0;
    double m_lorentz_cutoff = 0.0;
    double m_lorentz_cutoff_model = 0.0;
    double m_fmax_missing = 0.0;
    double m_diamond_phi = 0.0;
    double m_diamond_aperture = 0.0;
    int m_nframes = 0;
    int m_ibgfreq = 0;
    int m_ishfreq = 0;
    int m_iaxis = -9999;  // IntAxis; -9999 keeps the frame header's axis
    int m_median = -1;
    int m_ishrink = -1;
    int m_icryst = 0;
    int m_ibatno = 0;
    int m_iverbosity = 0;
    int m_nlsrefine = 0;
    int m_ibeam = 0;
    int m_iqueuehalf = 0;
    int m_iprofxhalf = 0;
    int m_iprofyhalf = 0;
    int m_iprofzhalf = 0;
    int m_irun = 1;
    int m_maxsatind = 0;  // carried, not read by the run
    int m_iwtmeth = 0;
    bool m_bUsePartial = false;  // carried, not read by the run
    bool m_bFixedSpotSize = false;
    bool m_bForceBgOff = false;
    bool m_bBgPlanar = false;
    bool m_bProfileLS = false;
    bool m_bPrfBlend = false;
    bool m_bWriteMarkups = false;
    bool m_bWide = false;
    bool m_bAlpha12 = true;  // carried; alpha-1,2 splitting is always on
    bool m_bDeconvolveA12 = false;
    bool m_bNoFull = false;
    bool m_bDistFromFrames = false;
};

// ---- run checks --------------------------------------------------------------------------

// Check numbers of the wavelength memory: the first frame header's WAVELENGTHS and the
// parameter file's reference component.
constexpr int ID_HDR = 0;
constexpr int ID_SAMP = 1;
// Fraction of reflections projected to be rejected for overlap above which the run warns.
constexpr double SHAREQ_MISSING_TRIGGER = 0.1;

// Makes the output name's extension fit the sample model: ".ram" for a wanted modulated
// sample, ".raw"/"._rb" for at most one output component, ".mul"/".mub" (or ".hkl"/"._rb"
// under ZENT$HKLF5) for several. A change is announced as a one-line level-3 warning.
void intreqValidateOutputExtension(std::string* sOutName, const SampCompound& samp,
                                   PINT_PUTWARNFUNC PUTWARN);

// Compares three wavelengths with those stored under check number id: an unseen number, or
// bOverwrite, stores them and passes. 1 (after a warning at iSeverity) when a value differs
// by more than 1e-5; the stored values then stay.
int intreqCheckWavelengthInconsistency(int id, bool bOverwrite, const double& w0, const double& w1,
                                       const double& w2, int iSeverity, PINT_PUTWARNFUNC PUTWARN);

// The A/D conversion top (ADU) at which topped peaks are reconstructed, 0 for none:
// ZENT$FORCE_TPR when set, else 60000 for a shutterless detector whose full scale is 60000.
int intreqReconstructTopped(const double& fullScale);

// Warns when the fraction of reflections projected to be rejected for too much missing profile
// exceeds trigger; where overlap was measured, blaming it, with a suggested maximum missing
// fraction and a longer detector distance (cm).
void intreqPrintMissingWarning(const double& trigger, const double& fracRejected,
                               const xrayc::XCVector<double>& hklOverlap, const double& maxMissing,
                               const double& distCm, PINT_PUTLINEFUNC PUTLINE,
                               PINT_PUTWARNFUNC PUTWARN);

// Warns when the model profile of some detector region is weak (0 < I/sigma <= 3).
void intreqCheckProfileStats(PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// intreqPerFrameExtension, the frame's label in the frame table, is declared with the frame
// table of the shape passes in commands/sha_req.h, which the run's frame loop builds on.

// ---- run listings ------------------------------------------------------------------------

// The background line heading a block of the frame table, with the link's port when it runs;
// a low update fraction under a static mask and recurrence background is warned about.
void intreqWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                       PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// The integration menu's frame overrides, one line each, or where the header supplies them.
void intreqPrintOverrides(PINT_PUTLINEFUNC PUTLINE);

// The run's timing: since start-up, since the INTEGRATE command, this run (since tStart on the
// millisecond clock), the local least squares (tLS) and, with nFrames above 0, per frame.
void intreqPrintTimingStats(const double& tStart, const double& tLS, int nFrames,
                            PINT_PUTLINEFUNC PUTLINE);

// The sample map and the table of components. A general lattice without centring vectors is
// refused (error INTREQ 4) after its component's line.
void intreqPrintSampleComponents(const SampCompound& samp, PINT_PUTLINEFUNC PUTLINE);

// The first background snapshot's name in the output file's directory: "bg_snap..." ".qfrm"
// for native frames (iFormat VALLOR, or the header's FORMAT 100, or a ".qfrm" name), else
// "bgsnap" with the two-digit run number and ".000".
void intreqGenerateSnapName(const std::string& sFirst, const std::string& sOutName, int iFormat,
                            int iRun, std::string* sSnap);

// ---- the run -----------------------------------------------------------------------------

// Integrates one run: set-up from the first frame's header, the parameter file, background
// and mask, the initial spot-shape and orientation refinement, then the frame loop into an
// unsorted reflection file beside the output (*sUnsortedName, a unique name with the output's
// extension), the run summary and the timing. Writes through the listing layer. Returns 0;
// every failure is raised (INTREQ family or the callee's error) after the run's engine,
// background, file and begin-of-run message are released. A frame step that fails, other
// than at the end of the data, raises INTREQ 12 after the summary; the reflections written so
// far are kept under the output name with "_partial" added.
int intReq(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
           int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
           std::string* sUnsortedName);
// The same with the three writers given: console, listing lines and warnings.
int intReq(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
           int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
           std::string* sUnsortedName, PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE,
           PINT_PUTWARNFUNC PUTWARN);

// Keeps a failed run's reflections, held in the file from beside the output outname, under the
// output's name with "_partial" added to its name part (another name beside it when that one
// is taken), never replacing a file: the name they were moved to, empty when they could not be
// moved and are still in from.
std::string intreqKeepPartial(const std::string& from, const std::string& outname);

// Frames between header blocks of the frame table for a model of nComponents components.
int intreqFramesBetweenHeaders(int nComponents);
// The automatic sizes of the active mask on a detector of nMosaic tiles across its smaller
// side (1 for a single detector), in pixels of the current frame size.
int intreqAutoMedianSize(int nMosaic);
int intreqAutoShrinkSize(int nMosaic);
// Frames in the running average of the orientation update for a spot of zSize degrees along
// the scan on frames of width widnom.
int intreqOrientationUpdateLength(double zSize, double widnom, double scale);
