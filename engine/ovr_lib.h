// The integration summary: one row object per reported quantity, fed one record per spot, in
// two process-wide sets (the current run and every run of one INTEGRATE request), their
// listing, and the profile-correlation filter driven by the run's correlation histogram.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reflections/corrfilt.h"
#include "reflections/rf_lib.h"
#include "xrayc/vec_lib.h"

enum OvrStatType { OVR_DOUBLE = 0, OVR_INTEGER = 1 };

// The listing's line and warning writers; their results are not read.
typedef int (*OVR_PINT_PUTLINEFUNC)(const std::string& line);
typedef int (*OVR_PINT_PUTWARNFUNC)(int level, bool bEOW, const std::string& text);

// What one spot contributes; the rows read it and never change it.
struct OvrStatInput {
    OvrStatInput();

    const RfReflection* m_rf;              // first component record; rows read only this one
    xrayc::XCVector<double> m_xyzExtent;   // per axis: box fraction spanned at or above m_thresh
    xrayc::XCVector<double> m_xyzMax;      // per axis: largest face value over |profile max|
    xrayc::XCVector<double> m_hklOverlap;  // running overlap fraction along H, K, L
    std::string m_minframe;  // frame of the lowest pixel ceiling so far ("UNKNOWN" before any)
    std::string m_maxframe;  // frame of the highest pixel ceiling so far
    double m_fracUsed;       // fraction of box voxels at or above m_thresh
    double m_thresh;         // profile threshold (0 for a spot released from the cache)
    double m_strong;         // the run's "strong" threshold in sigmas
    double m_avMissingI;     // running average fraction of intensity missing
    double m_avMissingV;     // running average fraction of profile volume missing
    int m_ncomponents;       // component records in use
    int m_minfullscale;      // lowest pixel ceiling so far (2147483647 before any frame)
    int m_maxfullscale;      // highest pixel ceiling so far (0 before any frame)
    bool m_bNoFull;          // full overlaps are written as singlets
    bool m_bFromCache;       // the spot is being released from the write-behind cache
    bool m_bWasCached;       // the spot has just entered the write-behind cache
};

// One summary row: what a spot adds to it, and how it is labelled and printed.
class OvrStatistic {
  public:
    explicit OvrStatistic(int nEl);
    OvrStatistic(const OvrStatistic&) = delete;
    OvrStatistic& operator=(const OvrStatistic&) = delete;
    virtual ~OvrStatistic() = default;

    virtual void clear();
    virtual void accum(const OvrStatInput& p) = 0;
    virtual void accumCorrfilt(const CorrfiltStats& s);
    virtual void qualifier(const std::string& q);
    virtual int preblank() const { return 0; }
    virtual int postblank() const { return 0; }
    virtual std::string title() const { return ""; }
    virtual std::string title2() const { return ""; }
    virtual std::string label() const = 0;
    virtual bool nopad() const { return false; }
    virtual OvrStatType type() const { return OVR_INTEGER; }
    virtual double x(int iEl) const = 0;
    virtual bool xfixed() const { return true; }
    virtual int xprecision() const { return 2; }
    // Element 0 right-justified in 12 columns, every further one in 8; never cut.
    virtual std::string xformatted(int iEl) const;
    virtual int nEl() const { return m_value.size(); }
    virtual std::string qualifier() const { return m_qual; }

    xrayc::XCVector<double> m_value;
    xrayc::XCVector<double> m_work;
    int m_npts;
    std::string m_qual;
};

// The rows of one summary in print order; the set owns them.
class OvrStatSet {
  public:
    // 59 rows; the all-runs set (global) adds the six filter sums.
    explicit OvrStatSet(bool global);
    OvrStatSet(const OvrStatSet&) = delete;
    OvrStatSet& operator=(const OvrStatSet&) = delete;
    OvrStatSet(OvrStatSet&&) = default;
    OvrStatSet& operator=(OvrStatSet&&) = default;
    ~OvrStatSet() = default;

    void clear();

    std::vector<std::unique_ptr<OvrStatistic>> m_p;
    int m_hist_start;
    int m_hist_end;
    int m_corrfilt_start;  // -1 without filter sums
    int m_corrfilt_end;    // 0 without filter sums
    bool m_global;
};

OvrStatSet& ovrRunStats();
OvrStatSet& ovrAllStats();

// Clears the run set, then the all-runs set (at the first run of a request).
void ovrInit();
// Clears the run set.
void ovrNewRun();
// Row j of the run set, then row j of the all-runs set, for every row of the run set.
void ovrAccum(const OvrStatInput& p);
// Adds a filter pass's counts to the all-runs set's filter sums.
void ovrAccumCorrfilt(const CorrfiltStats& s);

// Spots of the current run not integrated because their box reaches the run's first or last
// frame (flag 3, whatever other flag is set); cleared with the run set. A run only a few spot
// widths long loses most of its spots this way.
int ovrRunEndLosses();

// Lists every row of ov, with its blank lines and headings, through PUTLINE.
void ovrPrint(const OvrStatSet& ov, OVR_PINT_PUTLINEFUNC PUTLINE);
void ovrRunPrint(OVR_PINT_PUTLINEFUNC PUTLINE);
void ovrAllPrint(OVR_PINT_PUTLINEFUNC PUTLINE);
// After the run summary: the run's end losses against the spots predicted, and a warning
// (level 2) naming them when they are most of the spots predicted.
void ovrRunEndsPrint(OVR_PINT_PUTLINEFUNC PUTLINE, OVR_PINT_PUTWARNFUNC PUTWARN);

// Runs the correlation filter from infile to outfile with the expected correlations of the run
// set's histogram (the first run of non-empty bins) and adds the filter's counts to the all-runs
// set. The filter's errors pass unchanged, and then nothing is added. Returns the filter's
// result.
int ovrFilter(const std::string& infile, const std::string& indflt, const std::string& outfile,
              const std::string& outdflt, bool bFilt, const double& thresh, const double& scale,
              int iVerbosity, OVR_PINT_PUTLINEFUNC PUTLINE, OVR_PINT_PUTWARNFUNC PUTWARN);
