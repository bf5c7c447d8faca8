// Least-squares refinement of cell, orientation, detector and goniometer parameters: the
// refinement constraint mask and the records that carry refinement and Monte-Carlo results.
// Its code lies in refine/zentals*.cpp, one job to a file, sharing refine/zentals_internal.h,
// where the module's state is one record (ZentaLSState) that only those files write.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "crystal/krpreq.h"
#include "crystal/samp_lib.h"
#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "geometry/sang_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/vec_lib.h"

// Listing callbacks: the console writer here; the line and warning writers (PINT_PUTLINEFUNC,
// PINT_PUTWARNFUNC) come with the run's parameter-file set-up.
typedef void (*PINT_PUTSTRFUNC)(const std::string& s);

// One row of the constraint-mask table: a bit, its value and its mnemonic and description.
struct ZENTALS_CONSTRAINT_MASKS {
    int m_bit;
    int m_val;
    const char* m_pmnem;
    const char* m_pdesc;
};

// The 28 mask bits in table order, which is the order of every scan of the table.
extern const ZENTALS_CONSTRAINT_MASKS zentaLSMasks[28];

// The mask written in s (decimal, "0x" hexadecimal or mnemonics); negative when s is invalid.
int zentalsStringToMask(const std::string& s);
// Mnemonics of the set bits 0..27 in table order, without separators.
std::string zentalsMaskToString(int mask);
// 1 with the row's texts when bit ipos (0..27) of mask is set; otherwise 0 with empty texts.
int zentalsMaskTest(int mask, int ipos, std::string* mnem, std::string* desc);

// Module-wide refinement settings, read by every refinement; set only by zentalsSetWtAndFilt.
struct ZentaLSSettings {
    int mWtMeth = 2;           // reflection weighting: 0 and 1 geometry only, 2 centroid variances
    float mSvdFilt = 0.0001f;  // relative SVD filter threshold
    float mMarq = 0.001f;      // starting Marquardt term
    float mZWt = 1.0f;         // weighting multiplier of the scan-angle terms
    int mLimit = 25;           // most solver cycles
    int mSvdMin = 1;           // least number of singular values every solve sets to zero
    bool mScaledFilter = false;  // the filter acts on the parameters scaled alike
};
const ZentaLSSettings& zentalsSettings();

// Stores the settings: imethod held to 0..2, limit to 1..100, svdmin to 0..10, the reals as
// given.
void zentalsSetWtAndFilt(int imethod, float svdfilt, float marq, float zwt, int limit, int svdmin);
// Whether the solve's filter acts on the normal matrix scaled to unit diagonal, so that what it
// holds is what the data cannot tell apart, whatever the parameters' units; settings stored by
// zentalsSetWtAndFilt start without it.
void zentalsSetScaledFilter(bool on);

// Which refinement produced a result; sent to clients as its number.
enum ZentaLSResultsType {
    DURING_INTEGRATION = 0,
    LOCAL_AVERAGE = 1,
    GLOBAL_UNCONSTRAINED = 2,
    GLOBAL_CONSTRAINED = 3,
    GLOBAL_U_SINGLE_CELL = 4,
    GLOBAL_C_SINGLE_CELL = 5
};

// What one refinement of a sample covers.
enum ZentaLSType { SINGLE = 0, ALL_SINGLE_CELL = 1, ALL_SEPARATE_CELLS = 2 };

// The result of one refinement for one component.
class ZentaLSResults {
  public:
    ZentaLSResults();
    // Every scalar and array element to 0; the correlation texts and values stay.
    void clear();

    int m_istatus{};
    int m_nrefl{};
    int m_icomponent{};
    int m_iglobtype{};
    float m_ort[9]{};  // column by column
    float m_cell[6]{};
    float m_vol{};
    float m_cellesd[6]{};
    float m_volesd{};
    float m_cellesdcor[6]{};
    float m_volesdcor{};
    float m_worstres{};
    float m_bestres{};
    float m_tthmin{};
    float m_tthmax{};
    int m_crysys{};
    int m_mask{};
    float m_euler[3]{};
    float m_zeros[4]{};
    float m_xtltrans[3]{};
    float m_detpar[6]{};
    float m_compfstart{};
    float m_compffinal{};
    float m_compgof{};
    float m_rlvthresh{};
    float m_wave{};
    float m_wave_relesd{};
    int m_ilskount{};
    int m_ilstype{};
    int m_nlsinput{};
    int m_nlsexcl{};
    int m_ncompused{};
    int m_nlsfree{};
    int m_ncompinput{};
    int m_ncompexcl{};
    int m_ncompfree{};
    int m_nqvec{};
    float m_qvec0[3]{};
    float m_qvec1[3]{};
    float m_qvec2[3]{};
    float m_qvec0esd[3]{};
    float m_qvec1esd[3]{};
    float m_qvec2esd[3]{};
    float m_qvec0esdcor[3]{};
    float m_qvec1esdcor[3]{};
    float m_qvec2esdcor[3]{};
    int m_nlsfiltered{};
    int m_nx{};
    int m_ny{};
    int m_nz{};
    float m_avesd_x{};
    float m_avesd_y{};
    float m_avesd_z{};
    float m_gof_x{};
    float m_gof_y{};
    float m_gof_z{};
    float m_svdfilter{};
    float m_expansion{};
    float m_zwt{};
    int m_iweight_mode{};
    int m_svdmin{};
    int m_maxcycles{};
    float m_fstart{};
    float m_ffinal{};
    float m_gof{};
    int m_nhicor{};
    std::vector<std::string> m_shicor;
    std::vector<float> m_fhicor;
};

// The Monte-Carlo simulation parameters.
class ZentaLSMonteCarloPar {
  public:
    ZentaLSMonteCarloPar() { init(); }
    void init();

    int nsimulations() const { return m_nsimulations; }
    void nsimulations(int n) { m_nsimulations = n; }
    int iseed() const { return m_iseed; }
    void iseed(int i) { m_iseed = i; }
    int iverbosity() const { return m_iverbosity; }
    void iverbosity(int i) { m_iverbosity = i; }
    int ireflim() const { return m_ireflim; }
    void ireflim(int i) { m_ireflim = i; }
    double machine_mic() const { return m_machine_mic; }
    void machine_mic(double d) { m_machine_mic = d; }
    double spatial_mic() const { return m_spatial_mic; }
    void spatial_mic(double d) { m_spatial_mic = d; }
    bool useSimESDs() const { return m_bUseSimESDs; }
    void useSimESDs(bool b) { m_bUseSimESDs = b; }

    int m_nsimulations{};
    int m_iseed{};  // 0 the generators' default, -1 the time of day, else the seed
    int m_iverbosity{};
    int m_ireflim{};
    double m_machine_mic{};
    double m_spatial_mic{};
    bool m_bUseSimESDs{};
};

// One component's (or one cell's) figures in one simulation or in the overall record.
class ZentaLSCompSingleSimulation {
  public:
    ZentaLSCompSingleSimulation() = default;
    void clear();

    int m_ikeepN{};
    int m_ikeepM{};
    int m_nrefl_undecimated{};
    int m_nrefl_decimated{};
    float m_cell[6]{};
    float m_vol{};
    float m_detpar[6]{};
    float m_cellesd[6]{};
    float m_volesd{};
    float m_cellesdsim[6]{};
    float m_volesdsim{};
    float m_detparesdsim[6]{};
    float m_cellesdall[6]{};
    float m_volesdall{};
};

// One simulation, with one entry per component.
class ZentaLSSingleSimulation {
  public:
    ZentaLSSingleSimulation();
    void clear();

    std::vector<ZentaLSCompSingleSimulation> m_compsim;
    int m_istatus{};
    int m_ilstype{};
    int m_iseed{};
    int m_iverb{};
    int m_ireflim{};
    int m_nrefl{};
    int m_ilskount{};
    int m_nlsfiltered{};
    float m_err_mic{};
    float m_err_pix{};
    float m_err_deg{};
    float m_spa_mic{};
    float m_spa_pix{};
    float m_spa_deg{};
    float m_rms_xmod_u{};
    float m_rms_ymod_u{};
    float m_rms_zmod_d{};
    float m_rms_xspa_u{};
    float m_rms_yspa_u{};
    float m_rms_xall_u{};
    float m_rms_yall_u{};
    float m_rms_xmod_p{};
    float m_rms_ymod_p{};
    float m_rms_xspa_p{};
    float m_rms_yspa_p{};
    float m_rms_xall_p{};
    float m_rms_yall_p{};
    float m_fstart{};
    float m_ffinal{};
    float m_gof{};
};

// The simulations of one sample: n simulation records, then the overall record.
class ZentaLSSimResults {
  public:
    explicit ZentaLSSimResults(int nSimulations = 0);
    void clear();

    ZentaLSSingleSimulation& sim(int i) { return m_sim[static_cast<size_t>(i)]; }
    const ZentaLSSingleSimulation& sim(int i) const { return m_sim[static_cast<size_t>(i)]; }
    ZentaLSSingleSimulation& overall() { return m_sim.back(); }
    const ZentaLSSingleSimulation& overall() const { return m_sim.back(); }
    ZentaLSCompSingleSimulation& sim_comp(int i, int c) {
        return sim(i).m_compsim[static_cast<size_t>(c)];
    }
    const ZentaLSCompSingleSimulation& sim_comp(int i, int c) const {
        return sim(i).m_compsim[static_cast<size_t>(c)];
    }
    ZentaLSCompSingleSimulation& overall_comp(int c) {
        return overall().m_compsim[static_cast<size_t>(c)];
    }
    const ZentaLSCompSingleSimulation& overall_comp(int c) const {
        return overall().m_compsim[static_cast<size_t>(c)];
    }

    std::vector<ZentaLSSingleSimulation> m_sim;
};

// The process-wide settings and statistics of the refinement of a sample: frame geometry, the
// reciprocal-lattice-vector error limit, the sample model refined and the sums and statistics
// of the last evaluation of the objective, overall and per component of the sample. x and y
// residuals are in pixels, rotation residuals in degrees; a residual is observed - calculated.
class ZentaLSUserStuff {
  public:
    ZentaLSUserStuff();

    // Per component of the sample (0..7); 0 for any other index or without observations.
    double getResMin(int icomp) const;  // worst resolution, Angstrom
    double getResMax(int icomp) const;  // best resolution, Angstrom
    double getTthMin(int icomp) const;  // smallest 2-theta, degrees
    double getTthMax(int icomp) const;  // largest 2-theta, degrees

    double m_fx{}, m_fy{}, m_fp{};  // weighted squared residuals; their sum is F
    double m_sx{}, m_sy{}, m_sp{};  // residuals
    double m_rx{}, m_ry{}, m_rp{};  // squared residuals
    double m_width{};               // frame width, degrees, sign as given
    double m_fstart{};
    double m_rlverr;  // reciprocal-lattice-vector error limit, 1/Angstrom; <= 0 no limit
    double m_avesd_x{}, m_avesd_y{}, m_avesd_z{};
    double m_gof_x{}, m_gof_y{}, m_gof_z{};
    double m_gof{};
    int m_npts{};
    int m_nexcl{};
    int m_nx{}, m_ny{}, m_nz{};
    int m_frameRows{}, m_frameCols{};
    int m_ilsplots{};
    int m_iSample{};
    xrayc::DVector m_vmodmin, m_vmodmax;  // per component, 1/Angstrom
    xrayc::DVector m_rms, m_avg;          // x, y, rotation at the first evaluation
    xrayc::DVector m_fstart_comp;
    xrayc::DVector m_f_comp, m_fx_comp, m_fy_comp, m_fp_comp;
    xrayc::DVector m_recommended;  // multipliers of the x, y and rotation weights
    xrayc::IVector m_npts_comp, m_nexcl_comp, m_nx_comp, m_ny_comp, m_nz_comp;
    SampCompound* m_samp = nullptr;  // borrowed
};

// The one settings block, made on first use.
ZentaLSUserStuff& zentaUserStuff();

// Remembers width, rows and columns (first 0.25 degrees, 512 x 512); an argument at or below
// -9000 keeps the remembered value. Copies them into the settings block and returns it.
ZentaLSUserStuff& zentaLSInit(const float& width, int rows, int cols);

// One observed reflection of one component.
class ZentaLSRefl {
  public:
    ZentaLSRefl();
    ZentaLSRefl(const ZentaLSRefl& o) = default;
    // Deep: the vectors take the lengths and values of o's in storage of their own.
    ZentaLSRefl& operator=(const ZentaLSRefl& o);

    xrayc::FVector m_indices;  // h, k, l as reals (with the Q-vector terms of a modulated sample)
    SangAngles m_sangles;      // angles of the observed centroid
    float m_x;                 // centroid, geometric detector coordinates
    float m_y;
    float m_wx;  // least-squares weights of x, y and the scan angle
    float m_wy;
    float m_wz;
    float m_dnominal;              // crystal-to-detector distance in pixels when observed
    xrayc::IVector m_int_indices;  // h, k, l, m, n, p
    char m_flag;                   // 1 while the objective excludes the reflection
};

// Position 0 is the oldest record.
typedef std::deque<ZentaLSRefl> ZentaLSReflQueue;

constexpr int ZENTALS_NQUEUES = 8;

// The module's state lies in one record of refine/; these reach the parts that tests, benchmarks
// and the commands' set-up read or prepare.
// The reflection queues, one per component of the parameter file (number - 1).
ZentaLSReflQueue* zentaLSQueues();
// Saved sets of eight queues; entry size - 8 + c is the top set's queue of component c.
std::deque<ZentaLSReflQueue>& zentaLSQueueStack();
// Most records a queue holds; 0 or less: no limit.
int zentaLSMaxQueueSize();
void zentaLSSetMaxQueueSize(int n);
// Monte-Carlo settings of the refinements.
ZentaLSMonteCarloPar& zentalsMonteCarloPar();
// The sample model the local per-frame averages refer to.
SampCompound& zentaLSLocalSample();
// Lock of the three least-squares plot frames; made when the program loads.
void* zentaLSPlotLock();

// Empties all eight queues and sets the size limit.
void zentaLSQueueInit(int isize);
// Records in queue iComponent; 0 outside 0..7.
int zentaLSGetQueueSize(int iComponent);
// Distinct spots, counted up to a limit: a record that repeats another (component, integer
// indices, detector position and the four goniometer angles alike, bit for bit) tells a
// refinement nothing new and counts once.
class ZentaLSDistinctSpots {
  public:
    explicit ZentaLSDistinctSpots(int limit) : m_limit(limit) {}
    // angles: 2-theta, omega, phi, chi. Nothing is added once the limit is reached.
    void add(int comp, const int* ind, float x, float y, const float* angles);
    int count() const { return static_cast<int>(m_keys.size()); }
    bool full() const { return count() >= m_limit; }

  private:
    struct Key {
        int comp;
        int ind[6];
        std::uint32_t bits[6];  // x, y and the angles
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> m_keys;
    int m_limit;
};
// The distinct spots of queue iComponent (0..7; 0 otherwise) that the running refinement
// reads, counted up to limit.
int zentaLSCountDistinct(int iComponent, int limit);
// Appends a copy of r, dropping the oldest record of a full queue; -3 outside 0..7.
// An allocation failure throws with every queue as it was.
int zentaLSPutRefl(int iComponent, const ZentaLSRefl& r);
// The same for a record filled from the arguments (one record kept between calls: not
// re-entrant).
int zentaLSPutRefl(int iComponent, const xrayc::FVector& fHKL, const SangAngles& sangles,
                   const CoordXYGeo& xy, const float& wx, const float& wy, const float& wz,
                   const float& dpix, const xrayc::IVector& iIndices);
// Record iRefl (0 the oldest) of queue iComponent in *r; -3 for a bad component, -2 for a bad
// index, *r then untouched. Valid until the queue next changes.
int zentaLSGetRefl(int iComponent, int iRefl, const ZentaLSRefl** r);
int zentaLSGetReflNonConst(int iComponent, int iRefl, ZentaLSRefl** r);
// Pushes copies of q[0..7] onto the stack; an allocation failure leaves the stack as it was.
void zentaLSSaveQueue(const ZentaLSReflQueue* q);
// Pushes the top set thinned to about nmax records a queue (never below nmin); (*nret)
// element c receives how many of every mDecimation records of component c were kept.
void zentaLSCloneSavedQueueDecimated(int nmax, int nmin, int mDecimation, xrayc::IVector* nret);
// q[c] = the top set's queue c (empty with an empty stack); the stack is not changed.
void zentaLSReadTopOfQueueStack(ZentaLSReflQueue* q);
// Pops the top set into q[0..7] (all empty with an empty stack).
void zentaLSRestoreQueue(ZentaLSReflQueue* q);

// ---- refinements on pool threads ----
// While one lives, refinements on the calling thread read and mark the eight queues q instead
// of the module's, with summation scratch of the thread's own, and sum on the thread alone (or with
// the threads a ZentaLSSumHelp sends): so that independent refinements can run side by side on
// the worker pool.
class ZentaLSThreadQueues {
  public:
    explicit ZentaLSThreadQueues(ZentaLSReflQueue* q);
    ~ZentaLSThreadQueues();
    ZentaLSThreadQueues(const ZentaLSThreadQueues&) = delete;
    ZentaLSThreadQueues& operator=(const ZentaLSThreadQueues&) = delete;

  private:
    ZentaLSReflQueue* m_prev;
};

// While one lives (made on the calling thread before the pool's tasks that use it start, ended
// after they are done), each evaluation of a refinement under ZentaLSThreadQueues offers its
// reflections in pieces to the threads in help(), which sum them as the refinement's own thread
// would, to the same bits: threads left without a refinement of their own shorten the ones still
// running.
class ZentaLSSumHelp {
  public:
    ZentaLSSumHelp();
    ~ZentaLSSumHelp();
    ZentaLSSumHelp(const ZentaLSSumHelp&) = delete;
    ZentaLSSumHelp& operator=(const ZentaLSSumHelp&) = delete;

    // Sums offered pieces until quit() is called.
    void help();
    void quit();

    struct Board;

  private:
    std::unique_ptr<Board> m_board;
};

// Lists the soft and hard ties of components 2.. to the first component of each sample,
// masks[s] being the mask of sample s (from 0).
void zentalsPrintIntercomponentConstraints(const SampCompound& samp, const int* masks,
                                           PINT_PUTLINEFUNC putline);

// ---------------------------------------------------------------- the least-squares problem

// Constraint codes of a parameter: 0 refined freely, k = 1..29 equal to parameter k - 1 of
// the same component, and these two.
constexpr int ZENTALS_NOT_REFINED = -1;     // held at its value
constexpr int ZENTALS_INTERCOMPONENT = -2;  // follows the sample's first component

// Parameter names by flat index (29).
extern const char* const ZENTALS_LS_NAME[29];

// The parameters of one component with their constraint codes. Flat index: cell 0..5, Euler
// angles 6..8, detector corrections 9..14, omega zero 15, chi zero 16, translations 17..19,
// Q-vector elements 20..28.
class ZentaLSComponentPar {
  public:
    ZentaLSComponentPar() = default;

    // Values from the orientation and the sample's Q-vectors; codes, crystal system and mask
    // are not touched.
    void set(const Orientation& ori, const SampCompound& samp, int isamp);
    void copy(const ZentaLSComponentPar& o) { *this = o; }

    // Parameters of the component: 20 + 3 per Q-vector.
    int nParams() const { return 20 + 3 * m_nqvec; }
    // The goniometer zeros as a prediction takes them, for a spot scanned about phi
    // (bphiscan) or omega: the refined omega and chi zeros with the fixed 2-theta and phi ones.
    SangAngles zeros(bool bphiscan) const;
    double& param(int k);
    double param(int k) const;
    int& code(int k);
    int code(int k) const;

    double m_cell[6] = {};
    double m_euler[3] = {};
    double m_detpar[6] = {};
    double m_omgzero = 0.0;
    double m_chizero = 0.0;
    double m_xtltrans[3] = {};
    double m_qvec0[3] = {};
    double m_qvec1[3] = {};
    double m_qvec2[3] = {};
    double m_zeros[4] = {};  // 2-theta, omega, phi, chi zeros, carried along
    int m_constr_cell[6] = {};
    int m_constr_euler[3] = {};
    int m_constr_detpar[6] = {};
    int m_constr_omgzero = 0;
    int m_constr_chizero = 0;
    int m_constr_xtltrans[3] = {};
    int m_constr_qvec0[3] = {};
    int m_constr_qvec1[3] = {};
    int m_constr_qvec2[3] = {};
    int m_constr_zeros[4] = {};
    int m_nqvec = 0;
    int m_crysys = 0;
    int m_mask = 0;
};

// The least-squares problem of one sample, handed to the Marquardt solver.
class ZentaLSPar : public xrayc::MthLSPar {
  public:
    // Builds the parameters, codes and maps from the sample's crystal system, mask and the
    // refinement type; a set flag holds every parameter of that component. m_par takes the
    // start values.
    ZentaLSPar(ZentaLSType lstype, ZentaLSResultsType rtype, SampCompound* samp, int isample,
               const bool* bFlag = nullptr);
    ZentaLSPar(const ZentaLSPar& o) = default;
    ~ZentaLSPar() override = default;

    // Every tied parameter of every component from the one it is tied to.
    void updateTiedParameters();
    // Ties, then the freely refined parameters into m_par.
    void prime();
    // m_par into the freely refined parameters, then the ties.
    void retrieve();
    // The component and parameter that carry (iCompIn, iParamIn); -1 for an index outside
    // the components or their parameters.
    int getTiedParameterTarget(int iCompIn, int iParamIn, int* iCompOut, int* iParamOut) const;
    // Element of m_rhs (the covariance after the solve) of two parameters; 0 for one that is
    // not refined (after resolving ties when asked) or out of range.
    double getCovariance(int iCompIn1, int iParamIn1, int iCompIn2, int iParamIn2,
                         bool bResolveTied) const;

    SampCompound* m_samp;
    int m_isample;
    int m_icomponent = 0;
    int m_ncomponents = 0;
    int m_maxsampcomp = 0;
    ZentaLSType m_lstype;
    ZentaLSResultsType m_results_type;
    xrayc::IVector m_map_comp;   // component of each refined parameter
    xrayc::IVector m_map_param;  // flat index of each refined parameter
    xrayc::IVector m_map_LS[8];  // per component slot and flat index: solver index or -1
    ZentaLSComponentPar m_parComponent[8];
};

// ort = the orientation matrix of six cell constants and the Euler angles omega, phi, chi.
void zentaLSOrtFromParams(const double* cell, const double* euler, xrayc::XCMatrix<double>* ort);

// The correlation of largest magnitude in the covariance matrix rhs, skipping the positions
// in excl; *iposmax = k + 65536 j for element (j, k), j > k.
double zentaLSGetHighestCorrelation(const xrayc::XCMatrix<double>& rhs, const int* excl, int nexcl,
                                    int* iposmax);

// ---------------------------------------------------------------- objective and weights

// The solver's callback: evaluates the objective of the problem p (a ZentaLSPar) at its
// current parameters for cycle kount (0 start, 1.. trials, -1 final) and fills m_f, m_lhs and
// the symmetric m_rhs; userstuff is the settings block. Returns 0.
int zentaLS_FG(xrayc::MthLSPar* p, int kount, std::string* msg, void* userstuff);

// Sizes of the slices the last component was cut into for the worker pool (one entry when it
// was summed on the calling thread); a diagnostic of the pool use.
const std::vector<int>& zentaLSLastSlices();

// The three least-squares weights of an observed spot: centroid (raw column, row) and its
// variances in x, y and the scan angle; frame columns, rows and width in degrees.
void zentaLSComputeLSWeight(int ixsize, int iysize, float framewidth, xrayc::FrmDetType eDetType,
                            const float* centroid, const float* vcentroid, float fNonPartial,
                            float* wx, float* wy, float* wz);

// ---------------------------------------------------------------- refinement of a sample

// The Monte-Carlo estimate of the systematic share of the cell standard deviations, started
// from the problem and settings block as they stood before the solve.
void zentaLSMonteCarlo(const ZentaLSMonteCarloPar& mcpar, const float& pixpercm,
                       const ZentaLSPar& LSPar, const ZentaLSUserStuff& userStuff,
                       ZentaLSResults* results, ZentaLSSimResults* results_sim,
                       PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// Refines sample iSample (held to 0..7) of samp from the reflection queues: iComponent 0 its
// only component, -1 all components with one common cell, -2 all with a cell each. Fills one
// record per component of the sample in results, writes the refined parameters back into samp
// when the objective fell, lists the refinement (iVerbosity: 1 results, 2 orientation
// matrices, 3 starting errors) and, for a global itype, runs the Monte-Carlo estimate into
// results_sim. A component with fewer distinct spots than free parameters is held and the
// others refine; its record has status 3, and bHeld (when given, one flag per component of the
// sample) marks it. A global itype writes a held component back as it came and its record holds
// its orientation and own cell as they came. Returns 0 when the refinement ran, -1 when there
// were too few reflections (fewer distinct spots than free parameters in every component; the
// records then hold the starting values with status 3 and samp is unchanged), -2 when the data
// cannot determine the cell (records and samp as for -1, with status 4; the listing names the
// constants, and for a global itype every combination filtered). A component argument outside
// -2..0 throws before anything is changed.
int zentaSampleLS(ZentaLSResultsType itype, int iComponent, int iSample, SampCompound* samp,
                  const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots,
                  ZentaLSResults* results, ZentaLSSimResults* results_sim, PINT_PUTSTRFUNC PUTSTR,
                  PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN, bool* bHeld = nullptr);

// ---------------------------------------------------------------- refinement entry

// Twin laws of a refined sample go to the graphical clients through senders the progress link
// registers at start-up; a sender left unregistered (null) sends nothing. iSample and the
// component numbers count from 1; iMap holds the sample's eight file component numbers; buf is
// the 3 by 3 law column by column.
typedef void (*ZENTALS_SENDBEGTWINFUNC)(int iSample, int nSamples, int nComponents,
                                        const int* iMap);
typedef void (*ZENTALS_SENDTWINFUNC)(int iComponent, int jComponent, const float* buf);
typedef void (*ZENTALS_SENDENDTWINFUNC)();
void zentalsSetTwinLawSenders(ZENTALS_SENDBEGTWINFUNC beg, ZENTALS_SENDTWINFUNC law,
                              ZENTALS_SENDENDTWINFUNC end);

// Refines every sample of samp from the reflection queues, lists it and sends every
// component's results to the clients. A global itype (above LOCAL_AVERAGE) with samp2 given
// refines a sample of several components twice: separate cells on samp, then one common cell
// on samp2, and keeps the refinement statistics and twin laws; otherwise each sample is
// refined once on samp, and bLocal adds the results to the local averages. *ls_code takes each
// refinement's status while it is 0, 1 or 2 (3: too few reflections somewhere, 4: a cell the
// data cannot determine). Returns 0 when every refinement ran, else the first non-zero result
// of a sample's refinement. A component a global refinement held (too few spots) keeps the
// statistics it came with and counts in no total; held (when given) names it per model.
struct ZentaLSHeld {
    // by file component (0..7): held in the refinement with separate cells on samp, and in the
    // one with a common cell on samp2
    bool inSamp[ZENTALS_NQUEUES] = {};
    bool inSamp2[ZENTALS_NQUEUES] = {};
};
int zentaLS(ZentaLSResultsType itype, bool bLocal, SampCompound* samp, SampCompound* samp2,
            const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots, int* ls_code,
            PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN,
            ZentaLSHeld* held);
// The same, naming no held component: the form the integration's steps hold.
int zentaLS(ZentaLSResultsType itype, bool bLocal, SampCompound* samp, SampCompound* samp2,
            const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots, int* ls_code,
            PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);

// ---------------------------------------------------------------- client senders

// The progress link lies above this layer and registers its senders at start-up; a sender
// left unregistered (null) sends nothing. iSample and iComponent count from 1; iMap holds the
// sample's eight file component numbers; iRun and iFrame -9999 tie a result to no run or frame.
typedef void (*ZENTALS_SENDLSDATAFUNC)(ZentaLSResultsType iType, int iSample, int nSamples,
                                       const int* iMap, int iComponent, int nComponents, int iRun,
                                       int iFrame, const ZentaLSResults& r);
typedef void (*ZENTALS_SENDSIMDATAFUNC)(int nSimulations, int iSample, int nSamples,
                                        const int* iMap, int nComponents,
                                        const ZentaLSSimResults& r);
typedef void (*ZENTALS_SENDSIMMARKFUNC)();
typedef void (*ZENTALS_SENDSIMPROGRESSFUNC)(int iSim, int nSimulations, int iSample, int nSamples,
                                            const ZentaLSSingleSimulation& r);

struct ZentaLSClientSenders {
    ZENTALS_SENDLSDATAFUNC lsData = nullptr;            // one result record
    ZENTALS_SENDSIMDATAFUNC simData = nullptr;          // the Monte-Carlo results of a sample
    ZENTALS_SENDSIMMARKFUNC begSim = nullptr;           // simulations begin
    ZENTALS_SENDSIMPROGRESSFUNC simProgress = nullptr;  // one simulation done (iSim from 1)
    ZENTALS_SENDSIMMARKFUNC endSim = nullptr;           // simulations ended
};

// Replaces every sender at once; a default-made set turns sending off.
void zentalsSetClientSenders(const ZentaLSClientSenders& senders);
const ZentaLSClientSenders& zentalsClientSenders();

// ---------------------------------------------------------------- Monte-Carlo standard deviations

// Stores the seven simulation parameters unchanged in the module's Monte-Carlo settings.
void zentalsSetMonteCarlo(int nsimulations, int iseed, const double& machine_mic,
                          const double& spatial_mic, int iverbosity, int ireflim, bool bUseSimESDs);

// Component c of sample iSample of samp takes the combined cell and volume ESDs of overall
// entry c (entry 0 for every component of a single-cell result) and the simulation figures of
// the module's Monte-Carlo settings for its crystallographic report. A sample not in samp changes
// nothing.
void zentalsReplaceESDsWithMonteCarlo(int iSample, const ZentaLSSimResults& results_sim,
                                      SampCompound* samp);

// Lists the simulations of results_sim of sample iSample (from 0): per cell (one for
// ALL_SINGLE_CELL, else nComponents) the refined cells and their spread, the refinement and
// shift statistics, then the cells with the combined ESDs. iCompMap: the sample's file
// component numbers from 1.
void zentaLSPrintMonteCarloResults(int iSample, int nComponents, ZentaLSType lstype,
                                   const int* iCompMap, const ZentaLSMonteCarloPar& mcpar,
                                   const ZentaLSSimResults& results_sim, PINT_PUTLINEFUNC PUTLINE);

// ---------------------------------------------------------------- Monte-Carlo error model

// Sums of one simulation's synthetic shifts, pixels and degrees: squared model-error shifts
// in x, y and scan angle, squared spatial shifts and squared sums of both, with their counts.
struct AccumPerturbationStats {
    double rmsXMachine = 0.0, rmsYMachine = 0.0, rmsRMachine = 0.0;
    double rmsXSpatial = 0.0, rmsYSpatial = 0.0;
    double rmsXOverall = 0.0, rmsYOverall = 0.0;
    int nMachine = 0, nSpatial = 0, nOverall = 0;

    AccumPerturbationStats& operator+=(const AccumPerturbationStats& o);
};

// Perturbs the working queues of the components of LSPar with a fresh model and spatial
// error (sizes in pixels) and shifts LSPar's starting detector corrections and Euler angles;
// the generators are seeded on simulation 0 (iSeed 0 as -1, -1 from the time of day). user
// gives the frame's rows and columns. An observation that cannot be predicted, with or
// without the model error, stays as it was.
void zentaLSMonteCarloPerturbData(double dMachineP, double dSpatialP, const float& pixpercm,
                                  int iSim, int nSimulations, int iSeed, ZentaLSPar* LSPar,
                                  const ZentaLSUserStuff& user, AccumPerturbationStats* stats,
                                  PINT_PUTWARNFUNC PUTWARN);

// One circular-harmonic term of the spatial error field at (x, y) pixels from the beam centre:
// radial order m, angular order n, cosine or sine, amplitude fPixels; a radial shift.
void zentaLSMonteCarloSpatial(double fPixels, double x, double y, int m, int n, bool bCos,
                              int nrows, int ncols, double* dx, double* dy);
// J_nu(r) of the field: std::cyl_bessel_j's value to the bit, safe on several threads at once.
double zentaLSBesselJ(double nu, double r);

// What the last perturbation drew, kept for the diagnostics of a run.
struct ZentaLSMonteCarloDraw {
    double degPerPixAtDetector = 0.0, degPerPixAtSource = 0.0;  // fixed on simulation 0
    double detPhase[6][4] = {};    // per detector correction: 2-theta, omega, phi, chi
    double eulerPhase[3][4] = {};  // per Euler angle: omega, phi, chi in elements 1..3
    double spatialAmplitude = 0.0;
    int harmonicM[2] = {}, harmonicN[2] = {};
    bool harmonicCos[2] = {};
    double harmonicFactor[2] = {};
    double detSize[8][6] = {};  // per component of the problem
    double eulerSize[8][3] = {};
};
const ZentaLSMonteCarloDraw& zentaLSMonteCarloLastDraw();

// ---------------------------------------------------------------- local per-frame results

// Running sums of the local refinements of one component, or of all components of a sample.
class ZentaLSLocal {
  public:
    ZentaLSLocal() { init(); }
    // Sums and count to 0, the ranges to their start values, sample and component to 0.
    void init();
    // Adds one result; one whose six corrected cell ESDs are all <= 0 only names the place.
    void accum(int isamp, int icomp, const ZentaLSResults& r);
    // Lists the averages (iVerbosity > 0) and sends them as a LOCAL_AVERAGE result; bOverall
    // marks a sample accumulator.
    void print(int iVerbosity, int bOverall, const SampCompound& samp, PINT_PUTLINEFUNC PUTLINE,
               PINT_PUTWARNFUNC PUTWARN) const;

    xrayc::XCMatrix<float> m_ortSum{3, 3, 0, 0};
    xrayc::XCVector<float> m_cellSum{6, 0};
    xrayc::XCVector<float> m_sdcellSum{6, 0};  // sums of the weights
    xrayc::XCVector<float> m_detparSum{6, 0};
    xrayc::XCVector<float> m_zerosSum{4, 0};
    xrayc::XCVector<float> m_xtltransSum{3, 0};
    xrayc::XCVector<double> m_cellUnwSum{6, 0};
    xrayc::XCVector<double> m_cellSqrSum{6, 0};
    float m_fVolSum{};
    float m_fSDVolSum{};
    double m_dVolUnwSum{};
    double m_dVolSqrSum{};
    float m_fResWorst{};
    float m_fResBest{};
    float m_fTthMin{};
    float m_fTthMax{};
    int m_npts{};
    int m_isamp{};
    int m_icomp{};
};

// Accumulators by sample and component within the sample (each 0..7), and one per sample for all
// its components.
const ZentaLSLocal& zentaLSLocalComp(int isamp, int icomp);
const ZentaLSLocal& zentaLSLocalOverall(int isamp);

// Clears every accumulator and forgets the model of the results last accumulated.
void zentaLSLocalInit();
// Keeps a copy of samp and adds results[c] of every component c of sample isamp to its
// component accumulator and to the sample's. A sample index outside 0..7 adds nothing.
void zentaLSLocalAccum(const SampCompound& samp, int isamp, const ZentaLSResults* results);
// Lists and sends the averages of every sample of the last accumulated model.
void zentaLSLocalPrint(int iVerbosity, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN);
