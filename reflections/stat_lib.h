// Statistics of a reflection file: the 28 kinds of histogram a reflection is tabulated in,
// their sets per component and sample, the sums over groups of equivalents, the spot and
// component counters, and the printed tables of one histogram and of the coverage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crystal/samp_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/sig_lib.h"

// Crystal-system names by crystal-system code 0..9; the refinement listings print them too.
extern const char* const crysysText[10];

// Rows every histogram holds.
constexpr int STAT_MAXHISTROWS = 64;
// Histograms in one set.
constexpr int STAT_NHISTOGRAMS = 28;

// Writes one listing line; the result is ignored.
typedef int (*STAT_PUTLINEFUNC)(const std::string& line);
// Writes one warning line of a severity, bEOW on the last line of the warning.
typedef int (*STAT_PUTWARNFUNC)(int iSeverity, bool bEOW, const std::string& line);

// Senders of the tables to the graphical clients, registered by the progress link at
// start-up: (title, label, values, rows, values per row, sample, component, file component,
// satellites) and (title, values, rows, values per row, sample, component, file component,
// satellites). The printers refuse to run without them.
typedef void (*STAT_SENDHISTOFUNC)(const std::string& title, const std::string& label,
                                   const double* values, int nRows, int nCols, int iSample,
                                   int iComponent, int iInFile, int iSatellites);
typedef void (*STAT_SENDCOVERFUNC)(const std::string& title, const double* values, int nRows,
                                   int nCols, int iSample, int iComponent, int iInFile,
                                   int iSatellites);
void statSetClientSenders(STAT_SENDHISTOFUNC histo, STAT_SENDCOVERFUNC cover);

// ---- Errors -----------------------------------------------------------------------------

class StatErr : public xrayc::XCErr {
  public:
    StatErr(int ier, int lineno, const std::string& message);
};
// Each completes its message with the name concerned.
class StatErrBadOpen : public StatErr {
  public:
    StatErrBadOpen(int lineno, const std::string& name);
};
class StatErrBadPlotOpen : public StatErr {
  public:
    StatErrBadPlotOpen(int lineno, const std::string& name);
};
// The plot file's name and the system's reason it could not be completed.
class StatErrBadPlotWrite : public StatErr {
  public:
    StatErrBadPlotWrite(int lineno, const std::string& name, const std::string& why);
};
class StatErrBadTempOpen : public StatErr {
  public:
    StatErrBadTempOpen(int lineno, const std::string& name);
};
class StatErrNoMem : public StatErr {
  public:
    explicit StatErrNoMem(int lineno);
};

// ---- Sums -------------------------------------------------------------------------------

// The sums of one row over one kind of reflection (or one reflection's contribution).
class StatHistRowBasic {
  public:
    void clear() { *this = StatHistRowBasic(); }

    double m_fi = 0.0;
    double m_si = 0.0;
    double m_bg = 0.0;
    double m_errx = 0.0;
    double m_erry = 0.0;
    double m_errz = 0.0;
    double m_rmsx = 0.0;
    double m_rmsy = 0.0;
    double m_rmsz = 0.0;
    int m_n = 0;
    int m_nlt2s = 0;
    int m_nsinglets = 0;  // merged coverage rows: reflections of single-component spots
};

// One histogram row, or the contribution of one reflection to a row. Block 0 holds every
// reflection, block 1 the main reflections of a modulated file.
class StatHistRow {
  public:
    void clear() { *this = StatHistRow(); }

    StatHistRowBasic m_basic[2];
    double m_adi = 0.0;
    double m_afi = 0.0;
    double m_di = 0.0;
    double m_adiovs = 0.0;
    double m_afiplus = 0.0;
    double m_adiplus = 0.0;
    double m_adianom = 0.0;
    double m_afianom = 0.0;
    double m_adiclus = 0.0;
    double m_sobsanom = 0.0;
    int m_npairs = 0;
    int m_nuniq = 0;
    int m_nmerge = 0;
    int m_ntheory = 0;  // coverage rows: cumulative theoretical unique reflections
    double m_stl = 0.0;
    int m_neq = 0;
    int m_ninfile = 0;
};

// Sums over the members of one group of equivalents for one component.
class StatGroupSums {
  public:
    void clear() { *this = StatGroupSums(); }

    double m_fibar = 0.0;
    double m_fiplus = 0.0;
    double m_fiminus = 0.0;
    double m_siplus = 0.0;
    double m_siminus = 0.0;
    double m_sobsanom = 0.0;
    double m_dianom = 0.0;
    double m_sianom = 0.0;
    int m_nibar = 0;
    int m_niplus = 0;
    int m_niminus = 0;
    int m_nanom = 0;
};

// Spot and component counts of one component, one sample or all of them.
class StatCounters {
  public:
    void clear() { *this = StatCounters(); }

    int m_ndistrib_spot[12] = {};
    int m_ndistrib_comp[12] = {};
    int m_noverlap[8] = {};
    int m_nspots = 0;
    int m_ncomponents = 0;
    int m_nsatellites = 0;
    int m_nsatcomponents = 0;
    int m_nbad_spots = 0;
    int m_nbad_components = 0;
    int m_nmany_components = 0;
};

// What one printed table reports back for the parameter file's result statistics.
class StatOvCIF {
  public:
    int m_n = 0;
    int m_n2s = 0;
    double m_thmax = 0.0;
    double m_fracobs = 0.0;
};

// ---- Histograms -------------------------------------------------------------------------

class StatHisto {
  public:
    StatHisto();
    virtual ~StatHisto();
    StatHisto(const StatHisto&) = delete;
    StatHisto& operator=(const StatHisto&) = delete;
    // Histograms live in large blocks kept for the next: a run's records hold about a thousand
    // of them, megabytes of rows whose first touch a small page at a time would cost more than
    // the statistics themselves.
    static void* operator new(size_t bytes);
    static void operator delete(void* p, size_t bytes) noexcept;

    virtual void setRange(const double& xmin, const double& xmax);
    // Adds theoretical unique counts (coverage kind only); isamp, icomp < 0 select all.
    virtual void computeTheoretical(const SampCompound& s, int isamp, int icomp);
    virtual void thmax(const double& t);
    // The number that places one reflection, from its record and its row.
    virtual double x(const RfReflection& rf, const StatHistRow& row) const = 0;
    virtual bool needsEquivalents() const;
    virtual bool needsCentric() const;
    virtual bool needsCoverage() const;
    // Lists the table, sends it to the clients and returns the overall counts. iInclSat
    // below 0 takes block 1 of every row; the four ints only travel to the clients.
    virtual StatOvCIF print(const std::string& title, const std::string& subtitle,
                            STAT_PUTLINEFUNC PUTLINE, int iInclSat, int iSample, int iComponent,
                            int iInFile) const;
    virtual int bin(const double& x) const;
    virtual double rowx(int ibin) const;
    virtual double thmax() const;

    // Adds a reflection's row into the row that x falls in, counting its group once per
    // component and row as unique and once as a Friedel pair.
    void accum(const double& x, const StatHistRow& s);
    // Contents, totals, marks and merged flag to zero; label and range stay.
    void clear();
    // The range, rows and contents of another histogram of the same kind.
    void copyFrom(const StatHisto& o);

    double m_xstart = 0.0;
    double m_xinc = 1.0;
    double m_thmax = 0.0;
    int m_ntotal[2] = {0, 0};
    int m_ntotal_uniq = 0;
    int m_nrows = 1;
    int m_already_hit[STAT_MAXHISTROWS] = {};
    bool m_bIsMerged = false;
    StatHistRow m_row[STAT_MAXHISTROWS];
    std::string m_label;
};

class StatHisto_X : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Y : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_R : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Quadrant : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Region : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Z : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_RotAng : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Hours : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Batch : public StatHisto {
  public:
    // One row per batch number from round(xmin) to round(xmax), 1 to 64 rows.
    void setRange(const double& xmin, const double& xmax) override;
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Correl : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Missing : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_FracZ : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
// Rows doubling in width towards the top of the range.
class StatHisto_PkSum : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    int bin(const double& x) const override;
    double rowx(int ibin) const override;

  protected:
    double logX(double v) const;
};
class StatHisto_BgSum : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_ErrX : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_ErrY : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_ErrZ : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Equivs : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Compon : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
// Rows of equal reciprocal volume: x is (sin(theta)/lambda) cubed, shown as d-spacing.
class StatHisto_Angstms : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    double rowx(int ibin) const override;
};
class StatHisto_Intens : public StatHisto_PkSum {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Sigmas : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    double rowx(int ibin) const override;
};
class StatHisto_Rsym : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    bool needsEquivalents() const override;
};
class StatHisto_dIOvI : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    bool needsEquivalents() const override;
};
class StatHisto_dIOvS : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    bool needsEquivalents() const override;
};
class StatHisto_Overall : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
};
class StatHisto_Centric : public StatHisto {
  public:
    double x(const RfReflection& rf, const StatHistRow& row) const override;
    bool needsCentric() const override;
};
class StatHisto_Coverage : public StatHisto_Angstms {
  public:
    void computeTheoretical(const SampCompound& s, int isamp, int icomp) override;
    void thmax(const double& t) override;
    bool needsCoverage() const override;
    // The cumulative coverage table.
    StatOvCIF print(const std::string& title, const std::string& subtitle, STAT_PUTLINEFUNC PUTLINE,
                    int iInclSat, int iSample, int iComponent, int iInFile) const override;
    double thmax() const override;
};

// The 28 histograms of one component, one sample or all reflections, in printing order.
class StatHistogramSet {
  public:
    StatHistogramSet();
    StatHistogramSet(const StatHistogramSet&) = delete;
    StatHistogramSet& operator=(const StatHistogramSet&) = delete;
    // Ranges, rows and contents of another set.
    void copyFrom(const StatHistogramSet& o);

    int m_ioverall = 25;
    int m_icoverage = 27;
    std::unique_ptr<StatHisto> m_p[STAT_NHISTOGRAMS];
};

// The whole statistics state of one run: per component and per sample (entry 0 all).
class StatAll {
  public:
    StatAll();
    StatAll(const StatAll&) = delete;
    StatAll& operator=(const StatAll&) = delete;
    void clear();
    // Every set, group sum and counter of another record.
    void copyFrom(const StatAll& o);

    StatGroupSums m_g[8];
    StatHistogramSet m_hisComp[8];
    StatHistogramSet m_hisSamp[9];
    StatCounters m_countComp[8];
    StatCounters m_countSamp[9];
};

// ---- Accumulation -----------------------------------------------------------------------

// Fills the 8 group sums at pg0 (one per file component) from the members of group rfg:
// single-component spots of components 1 to 8, satellites of a modulated file left out.
// Returns the number of members over all components.
int statAccumGroupSums(RfFileType rftype, const RfGroup& rfg, StatGroupSums* pg0);
// Adds the spots of group rfg to the 8 component counters at countComp and the 9 sample
// counters at countSamp (entry 0 all spots), samples taken from the map of s.
void statAccumCounters(const RfGroup& rfg, const SampCompound& s, RfFileType rftype,
                       StatCounters* countComp, StatCounters* countSamp);
// The row one reflection of file component c contributes, with g the group sums of c and
// stl its sin(theta)/lambda; bModulated: the file is of the modulated form.
void statReflectionRow(bool bModulated, const RfReflection& rf, int c, const StatGroupSums& g,
                       double stl, StatHistRow* row);
// Copies the coverage counts of the re-sorted pass into the main record.
void statMergeHistograms(const StatAll& resorted, StatAll* all);
// sin(theta)/lambda of a record with the sample model s.
double statSTL(const RfReflection& rf, const SampCompound& s);
// Rebuilds every component's orientation matrix from its cell constrained to the crystal
// system of its sample.
void statConstrainCells(SampCompound* s);
// Cumulative theoretical unique counts of one component up to each squared sin(theta)/lambda
// of stl2 (ascending); nrefl must have the same length.
void statTheoreticalUniq(const double* ort, const std::vector<double>& stl2, int isamp,
                         int ipointgp, int ilatt, std::vector<int>* nrefl);

// ---- Plot files -------------------------------------------------------------------------

// Opens the seven statistics plot files, named after the reflection file sBase completed
// from sDflt (only the ".edi" list for the short text form), and writes their headers. A
// file that cannot be opened drops those opened before and throws StatErrBadPlotOpen.
void statOpenPlotFiles(const std::string& sBase, const std::string& sDflt, RfFileType rftype);
// Appends the lines of one reflection and its freshly built row.
void statAccumPlotFiles(RfFileType rftype, const RfReflection& rf, const StatHistRow& row);
// Closes every open plot file, each put in place of its target. When one cannot be written
// completely, none is put in place (every target keeps what it had) and StatErrBadPlotWrite
// names it.
void statClosePlotFiles();
// Drops every open plot file unwritten: each target keeps what it had.
void statDropPlotFiles();

// ---- Set listings -----------------------------------------------------------------------

void statPrintDelimLine(STAT_PUTLINEFUNC PUTLINE);
void statPrintSatelliteLegend(STAT_PUTLINEFUNC PUTLINE);
// Every component of s with its constrained cell; isamp and icomp (0-based, -1 for none or
// all) choose the lines marked "*".
void statListSampleComponents(const SampCompound& s, int isamp, int icomp,
                              STAT_PUTLINEFUNC PUTLINE);
// The spot, occurrence and overlap tables of the eight file components; icompmask marks
// file components (bit f for component f + 1).
void statPrintDistributionTables(const SampCompound& s, int icompmask,
                                 const StatCounters* countComp, const StatCounters* countSamp,
                                 STAT_PUTLINEFUNC PUTLINE);
// The sets of one component, of one sample and of all reflections: 1 when histograms were
// printed, 0 otherwise. The overall counts and completeness go into the result statistics of
// s (component, sample and model, as far as the set reaches).
int statPrintComponentHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                   StatHistogramSet& h, const StatCounters* countComp,
                                   const StatCounters* countSamp, SampCompound& s,
                                   const SampCompound& s_constrained, RfFileType rftype, int isamp,
                                   int icomp, STAT_PUTLINEFUNC PUTLINE);
int statPrintSampleHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                StatHistogramSet& h, const StatCounters* countComp,
                                const StatCounters* countSamp, SampCompound& s,
                                const SampCompound& s_constrained, RfFileType rftype, int isamp,
                                STAT_PUTLINEFUNC PUTLINE);
int statPrintGlobalHistogramSet(const std::string& sTitle, const std::string& trimmedName,
                                StatHistogramSet& h, const StatCounters* countComp,
                                const StatCounters* countSamp, SampCompound& s,
                                const SampCompound& s_constrained, RfFileType rftype,
                                STAT_PUTLINEFUNC PUTLINE);
// ---- The engine -------------------------------------------------------------------------

// Tabulates the reflection file sBase (completed from sDflt): a range pass, an accumulation
// pass (with the seven plot files when bMakePlots), for files with overlapped spots a pass over
// a re-sorted temporary copy (named from sTempDflt) for the coverage, then the run summary and
// the histogram sets. Records whose status code has a bit of istatmask are left out. The
// overall figures of the sets go into the result statistics of s. Not reentrant.
void statStatistics(const std::string& sTitle, const std::string& sBase, const std::string& sDflt,
                    const std::string& sTempDflt, int istatmask, bool bMakePlots, SampCompound& s,
                    STAT_PUTLINEFUNC PUTLINE, STAT_PUTWARNFUNC PUTWARN);
// The range pass: sets the data-dependent ranges of the 8 component sets at hisComp and the 9
// sample sets at hisSamp, and *bIsMulti when a spot has several components.
void statFindRanges(const SampCompound& s, const SampCompound& s_constrained, RfFile* fp,
                    int statmask, const int* ipointgp, const int* ifriedel, bool* bIsMulti,
                    StatHistogramSet* hisComp, StatHistogramSet* hisSamp, STAT_PUTLINEFUNC PUTLINE,
                    STAT_PUTWARNFUNC PUTWARN);
// One accumulation pass over an open file into all.
void statAccumFile(RfFile* fp, RfFileType rftype, const RfMask& compmask, int istatmask,
                   const SampCompound& s, const SampCompound& s_constrained, const int* ipointgp,
                   const int* ifriedel, bool bMakePlots, StatAll* all);
// Writes every component of every spot of fp as a spot of its own (marked as coming from an
// overlapped spot), sorts that file and returns it open; null when fp is null. *sorted holds
// the returned file, a temporary, for removal on an interrupt and when it goes.
RfFile* statResortMulti(RfFile* fp, const std::string& sOutDflt, const SampCompound& s,
                        STAT_PUTLINEFUNC PUTLINE, xrayc::SigTemp* sorted);
