// Least-squares refinement of cell, orientation, detector and goniometer parameters: the
// refinement constraint mask and the records that carry refinement and Monte-Carlo results.
#pragma once

#include <string>
#include <vector>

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
