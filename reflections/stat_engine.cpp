// The engine: the ranges of a file found, the file accumulated and resorted, and the whole
// statistics run of statStatistics. The module's state (StatState, declared in stat_internal.h)
// lives in stat_state.cpp.
#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>
#include <utility>

#include "geometry/reg_lib.h"
#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/sig_lib.h"

using namespace stat_internal;

// ---- The engine -------------------------------------------------------------------------

namespace {

// The group buffer of the passes, made on first use and kept: a group holds some 25 MB, so it
// sits on huge pages.
RfGroup* groupBuffer() {
    // There is one buffer for the whole module and every rfReadGroup overwrites it, so passes over
    // a file can follow one another but not be nested. The group is built by placement new in
    // memory from memAllocLarge, which is why the pointer carries its own deleter.
    std::unique_ptr<RfGroup, GroupDelete>& g = statState().group;
    if (!g) {
        void* p = xrayc::memAllocLarge(sizeof(RfGroup));
        if (p == nullptr) throw StatErrNoMem(__LINE__);
        g.reset(new (p) RfGroup);
    }
    return g.get();
}

// Smallest and largest value seen; a quantity that saw none spans (0, 0).
struct MinMax {
    // The bounds start out crossed, so the first value sets both, and settle() can tell from lo >
    // hi that none came. A NaN changes neither bound, because both comparisons with it are false.
    double lo = 1e30;
    double hi = -1e30;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    void settle() {
        if (lo > hi) lo = hi = 0.0;
    }
};

// The default stream format of a real: six significant digits.
std::string streamReal(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The wavelength the resolution ranges are limited by.
double rangeWavelength(const SampCompound& s) {
    double wave = 0.0;
    if (!s.m_Sample.empty() && !s.m_Sample[0].m_Component.empty()) wave = s.sc_ori(0, 0).wave();
    // Also reached when there is no component at all; the molybdenum wavelength then keeps the
    // division 1 / wave in statFindRanges valid.
    if (!(wave > 0.0)) {
        OriWavelengthAndESD mo;
        mo.set("Mo");
        wave = mo.wave();
    }
    return wave;
}

// Sample number (1..8, or 0 for none) of file component c.
int sampleOf(const SampCompound& s, int c) {
    return std::abs(s.iMap(c));
}

}  // namespace

// Reads the whole file once for the extremes and then gives every histogram its range according to
// its label. It must run before statAccumFile, which bins by these ranges, and it leaves the file
// rewound. *bIsMulti tells the caller whether a re-sorted second count is needed.
void statFindRanges(const SampCompound& s, const SampCompound& s_constrained, RfFile* fp,
                    int statmask, const int* ipointgp, const int* ifriedel, bool* bIsMulti,
                    StatHistogramSet* hisComp, StatHistogramSet* hisSamp, STAT_PUTLINEFUNC PUTLINE,
                    STAT_PUTWARNFUNC PUTWARN) {
    RfGroup* g = groupBuffer();
    MinMax inten, sig, frame, batch, peak, bg, hours, stl, stlComp[8];
    fp->rewind();
    *bIsMulti = false;
    const RfMask empty;
    while (rfReadGroup(fp, empty, statmask, ipointgp, ifriedel, g) == 0) {
        const int nspots = std::clamp(g->m_neq, 0, RF_MAXGROUPSLOTS);
        for (int i = 0; i < nspots; ++i) {
            const RfMulti& sp = g->m_rf[i];
            const int ncomp = std::clamp(sp.m_ncomponents, 0, RF_MAXSPOTCOMP);
            // Decided before the component number is checked, so a spot counts as multiple even if
            // one of its numbers is out of range.
            if (ncomp > 1) *bIsMulti = true;
            for (int j = 0; j < ncomp; ++j) {
                const RfReflection& rf = sp.m_rf[j];
                const int c = fileComponent(rf);
                if (c >= 8) continue;
                inten.add(rf.fI);
                // A ratio needs a positive sigma. The cap of 1000 keeps one tiny sigma from
                // stretching the axis over empty rows.
                if (rf.fSigma > 0.0f) sig.add(std::clamp(rf.fI / rf.fSigma, 0.0f, 1000.0f));
                frame.add(rf.xyzObs[2]);
                batch.add(rf.iBatNo);
                peak.add(rf.iPkSum);
                bg.add(rf.iBgSum * 0.001);
                hours.add(rf.fAccumTime);
                const double v = statSTL(rf, s_constrained);
                stl.add(v);
                stlComp[c].add(v);
            }
        }
    }
    // From here on a quantity without values has the range 0 to 0 instead of the crossed start
    // values.
    for (MinMax* m : {&inten, &sig, &frame, &batch, &peak, &bg, &hours, &stl}) m->settle();
    for (MinMax& m : stlComp) m.settle();

    const double wave = rangeWavelength(s);
    // The sine of theta cannot exceed 1, so sin(theta)/lambda ends at 1 / lambda: about 1.41 for a
    // wavelength of 0.71.
    const double stlLimit = 1.0 / wave;
    // All 8 component and 9 sample sets get the same range. addHisto depends on this, since it
    // adds row i of one set to row i of another.
    auto setAll = [&](int k, double lo, double hi) {
        for (int c = 0; c < 8; ++c) hisComp[c].m_p[k]->setRange(lo, hi);
        for (int n = 0; n < 9; ++n) hisSamp[n].m_p[k]->setRange(lo, hi);
    };
    for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
        // The label text selects the rule, and the first component's set speaks for all sets. A
        // label that matches no branch keeps the range it had, so renaming a label means changing
        // it here too.
        const std::string& label = hisComp[0].m_p[k]->m_label;
        if (label == "Frame#") {
            setAll(k, frame.lo, frame.hi);
        } else if (label == "Hours") {
            // A start of up to 0.0101 hours counts as 0 and the axis is at least one hour long:
            // 0.01 to 0.5 becomes 0 to 1, and 5 to 5.2 becomes 5 to 6.
            double lo = hours.lo <= 0.0101 ? 0.0 : hours.lo;
            setAll(k, lo, std::max(hours.hi, lo + 1.0));
        } else if (label == "Batch#") {
            // At most 64 batch numbers are covered, counted from the lowest: batches 1 to 100 give
            // the range 1 to 64.
            const double hi = std::min(std::max(batch.lo, batch.hi), batch.lo + 63.0);
            setAll(k, batch.lo, hi);
        } else if (label == "PeakCts") {
            setAll(k, 0.0, peak.hi);
        } else if (label == "BgndCts") {
            setAll(k, 0.0, bg.hi);
        } else if (label == "Intens") {
            setAll(k, 0.0, inten.hi);
        } else if (label == "#Sigmas") {
            // This axis is logarithmic. The floor of 1 keeps its end from going below 0, and the
            // cap of 1000 above limits it to about 6.9.
            setAll(k, 0.0, std::log(std::max(1.0, sig.hi)));
        } else if (label == "Angstms" || label == "Angstrms") {
            if (stl.hi > stlLimit) {
                // A small excess is cut without a word; only one above 0.1 is reported. With a
                // wavelength of 0.71 and a highest value of 2.0, the messages name 0.25 Angstroms
                // as computed and 0.355 as the limit.
                if (stl.hi > stlLimit + 0.1) {
                    PUTLINE("");
                    PUTWARN(2, false,
                            "WARNING: Maximum resolution computed from input HKLs and orientation "
                            "matrix is " +
                                streamReal(0.5 / stl.hi) + " Angstroms.");
                    PUTWARN(2, false,
                            "Resolution in the histograms will be truncated to the theoretical "
                            "lambda/2 limit of " +
                                streamReal(0.5 * wave) + " Angstroms.");
                    PUTWARN(2, true,
                            "Matrix and/or wavelength in the input .krp/.spin file might not "
                            "correspond to input reflection data.");
                }
                // The shared value itself is lowered, so a later histogram with the other
                // resolution label finds nothing above the limit and does not repeat the warnings.
                stl.hi = stlLimit;
                // If even the lowest value lay beyond the limit, a small positive start keeps the
                // range from being empty or reversed.
                if (stl.lo >= stl.hi) stl.lo = 0.0001;
                for (MinMax& m : stlComp) {
                    if (m.hi > stlLimit) m.hi = stlLimit;
                    if (m.lo >= m.hi) m.lo = 0.0001;
                }
            }
            // The axis runs in the cube of sin(theta)/lambda, so rows of equal width cover equal
            // volumes of reciprocal space and hold roughly equal numbers of possible reflections.
            // 0.05 to 0.5 becomes 0.000125 to 0.125.
            setAll(k, stl.lo * stl.lo * stl.lo, stl.hi * stl.hi * stl.hi);
            if (label == "Angstrms") {
                for (int c = 0; c < 8; ++c) {
                    // The largest theta in degrees: 0.5 at a wavelength of 1 gives asin(0.5), or
                    // 30. The min holds off a product just above 1 from rounding, for which asin
                    // would give NaN.
                    const double t =
                        stlComp[c].hi > 0.0
                            ? std::asin(std::min(stlComp[c].hi * wave, 1.0)) * 57.29577951308232
                            : 0.0;
                    hisComp[c].m_p[k]->thmax(t);
                    // The sample's set and the overall set each take the largest angle found among
                    // their components.
                    StatHisto& all0 = *hisSamp[0].m_p[k];
                    if (t > all0.thmax()) all0.thmax(t);
                    const int n = sampleOf(s, c);
                    if (n >= 1 && n <= 8 && t > hisSamp[n].m_p[k]->thmax())
                        hisSamp[n].m_p[k]->thmax(t);
                }
            }
        }
    }
    fp->rewind();
}

namespace {

// Adds every sum of src into dst (histograms of one kind and one range).
void addHisto(const StatHisto& src, StatHisto* dst) {
    // Only sums and counts are added. Ranges, labels, first-hit marks and the row fields that
    // describe a single reflection (m_neq, m_ninfile, m_stl) stay as they are in dst.
    dst->m_ntotal[0] += src.m_ntotal[0];
    dst->m_ntotal[1] += src.m_ntotal[1];
    dst->m_ntotal_uniq += src.m_ntotal_uniq;
    const int nrows = std::clamp(src.m_nrows, 0, STAT_MAXHISTROWS);
    for (int i = 0; i < nrows; ++i) {
        const StatHistRow& a = src.m_row[i];
        StatHistRow& t = dst->m_row[i];
        for (int k = 0; k < 2; ++k) {
            const StatHistRowBasic& x = a.m_basic[k];
            StatHistRowBasic& y = t.m_basic[k];
            y.m_fi += x.m_fi;
            y.m_si += x.m_si;
            y.m_bg += x.m_bg;
            y.m_errx += x.m_errx;
            y.m_erry += x.m_erry;
            y.m_errz += x.m_errz;
            y.m_rmsx += x.m_rmsx;
            y.m_rmsy += x.m_rmsy;
            y.m_rmsz += x.m_rmsz;
            y.m_n += x.m_n;
            y.m_nlt2s += x.m_nlt2s;
            y.m_nsinglets += x.m_nsinglets;
        }
        t.m_adi += a.m_adi;
        t.m_afi += a.m_afi;
        t.m_di += a.m_di;
        t.m_adiovs += a.m_adiovs;
        t.m_afiplus += a.m_afiplus;
        t.m_adiplus += a.m_adiplus;
        t.m_adianom += a.m_adianom;
        t.m_afianom += a.m_afianom;
        t.m_adiclus += a.m_adiclus;
        t.m_sobsanom += a.m_sobsanom;
        t.m_npairs += a.m_npairs;
        t.m_nuniq += a.m_nuniq;
        t.m_nmerge += a.m_nmerge;
    }
}

}  // namespace

// Adds one pass over the file to *all, which must have its ranges set and its sums at zero. The
// sample sets are formed at the end from the complete component sets, so a second call on the same
// record would add the first pass to them again. bMakePlots also sends each main reflection to the
// plot files.
void statAccumFile(RfFile* fp, RfFileType rftype, const RfMask& compmask, int istatmask,
                   const SampCompound& s, const SampCompound& s_constrained, const int* ipointgp,
                   const int* ifriedel, bool bMakePlots, StatAll* all) {
    RfGroup* g = groupBuffer();
    const bool modulated = rftype == RF_MODULATED;
    StatHistRow row;
    double stlCache[8];
    // what each kind asks of a reflection does not change within the pass
    bool centric[STAT_NHISTOGRAMS], equivs[STAT_NHISTOGRAMS];
    // Asked once of the first component's set; the sets hold the same kinds at the same index.
    for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
        centric[k] = all->m_hisComp[0].m_p[k]->needsCentric();
        equivs[k] = all->m_hisComp[0].m_p[k]->needsEquivalents();
    }
    // A sample set's rows are the sums of the rows of its components' sets (a group counts
    // once per component and row in either), so the pass fills the component sets alone and
    // adds them up at its end. The first-hit marks live in the component sets, and only those
    // a group touched need clearing before the next.
    int dirty = 0xff;
    while (rfReadGroup(fp, compmask, istatmask, ipointgp, ifriedel, g) == 0) {
        // The group sums have to be complete before the loop below, because each row is measured
        // against the means of its group.
        statAccumGroupSums(rftype, *g, all->m_g);
        statAccumCounters(*g, s, rftype, all->m_countComp, all->m_countSamp);
        for (int c = 0; c < 8; ++c) {
            if ((dirty >> c & 1) == 0) continue;
            for (auto& h : all->m_hisComp[c].m_p)
                std::fill(std::begin(h->m_already_hit), std::end(h->m_already_hit), 0);
        }
        dirty = 0;
        // A value below 0 means not yet computed; a real one is never negative. The cache lasts
        // for one group, whose main reflections of one component are equivalents and share their
        // resolution.
        std::fill(std::begin(stlCache), std::end(stlCache), -1.0);

        const int nspots = std::clamp(g->m_neq, 0, RF_MAXGROUPSLOTS);
        for (int i = 0; i < nspots; ++i) {
            const RfMulti& sp = g->m_rf[i];
            // Overlapped spots enter only the counters above. For the coverage they come in
            // through the re-sorted file, where each component is a spot of its own.
            if (sp.m_ncomponents != 1) continue;
            const RfReflection& rf = sp.m_rf[0];
            const int c = fileComponent(rf);
            if (c >= 8) continue;
            const bool satellite = modulated && rf.iHKLs.bIsSatellite();
            double stl;
            if (satellite) {
                // A satellite has its own offset from the lattice point, so the cached value of
                // the main reflections would not fit it.
                stl = statSTL(rf, s_constrained);
            } else {
                if (stlCache[c] < 0.0) stlCache[c] = statSTL(rf, s_constrained);
                stl = stlCache[c];
            }
            statReflectionRow(modulated, rf, c, all->m_g[c], stl, &row);
            if (bMakePlots && !satellite) statAccumPlotFiles(rftype, rf, row);
            // Bit c marks the component for clearing before the next group: hits in components 0
            // and 2 leave 5 here.
            dirty |= 1 << c;
            const bool acentric = rf.iMult >= -1 && rf.iMult <= 1;
            StatHistogramSet& comp = all->m_hisComp[c];
            for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
                // Kinds that answer yes to needsCentric() skip reflections with a multiplicity of
                // -1, 0 or 1.
                if (centric[k] && acentric) continue;
                // A reflection alone in its group has nothing to be compared with, so kinds that
                // need equivalents pass it over.
                if (equivs[k] && row.m_neq <= 1) continue;
                StatHisto& h = *comp.m_p[k];
                h.accum(h.x(rf, row), row);
            }
        }
    }
    for (int c = 0; c < 8; ++c) {
        const int n = sampleOf(s, c);
        for (int k = 0; k < STAT_NHISTOGRAMS; ++k) {
            const StatHisto& h = *all->m_hisComp[c].m_p[k];
            // A histogram without entries would add only zeros, so its rows need not be walked.
            if (h.m_ntotal[0] == 0 && h.m_ntotal_uniq == 0) continue;
            if (n >= 1 && n <= 8) addHisto(h, all->m_hisSamp[n].m_p[k].get());
            // A component that maps to no sample still counts in the overall set.
            addHisto(h, all->m_hisSamp[0].m_p[k].get());
        }
    }
}

namespace {

// The name the file system knows: the temporaries are removed by it.
std::string translated(const std::string& name) {
    std::string t;
    xrayc::fnmTranslate(name, "", &t);
    return t;
}

}  // namespace

// Writes every component as a single spot to an unsorted temporary, sorts that into a second one
// and returns it open for reading. The caller must close the handle; *sorted then owns the file
// and its removal. fp is left at its end. A null fp gives a null result, other failures are
// thrown.
RfFile* statResortMulti(RfFile* fp, const std::string& sOutDflt, const SampCompound& s,
                        STAT_PUTLINEFUNC PUTLINE, xrayc::SigTemp* sorted) {
    if (fp == nullptr) return nullptr;
    fp->rewind();
    PUTLINE("");
    PUTLINE(
        "Creating re-sorted temporary file for inclusion of overlapping spots in coverage "
        "calculations.");
    PUTLINE("In the following sort, each component is treated as a separate spot...");
    std::string ext, uniq, unsortedName, sortedName;
    xrayc::fnmMask(fp->name(), ".A", &ext);
    xrayc::fnmUniq("statResort.tmp", &uniq);
    xrayc::fnmMerge(uniq + ext, sOutDflt, &unsortedName);
    xrayc::fnmUniq("statResort.tmp", &uniq);
    xrayc::fnmMerge(uniq + ext, sOutDflt, &sortedName);
    // both held from before they are made: an interrupt finds no temporary unheld
    xrayc::SigTemp unsorted(translated(unsortedName));
    xrayc::SigTemp sortedHeld(translated(sortedName));

    int ier = 0;
    RfFile* out = rfOpen(unsortedName, "", "w", &ier);
    if (out == nullptr) throw StatErrBadTempOpen(__LINE__, "unsorted temp file: " + unsortedName);
    // flags that stay with a component written as a spot of its own
    static const int kKeep[] = {0, 1, 2, 3, 5, 6, 8, 10, 11, 12, 13, 14, 16};
    // The spot buffer belongs to the module state, so this function cannot run twice at the same
    // time.
    RfMulti& spot = statState().resortSpot;
    try {
        const RfMask empty;
        while (rfReadMulti(fp, empty, 0, &spot) == 0) {
            const int ncomp = std::clamp(spot.m_ncomponents, 0, RF_MAXSPOTCOMP);
            for (int j = 0; j < ncomp; ++j) {
                RfReflection rf = spot.m_rf[j];
                // A component number of 0 is taken as 1, and numbers beyond 8 are left out.
                const int c = rf.iComponentNum == 0 ? 1 : rf.iComponentNum;
                if (std::abs(c) > 8) continue;
                SpotStatus kept;
                for (int f : kKeep)
                    if (rf.status.isSet(f)) kept.set(f);
                // Flags 4 and 9 are not in the kept list, so they are set only here and always
                // reflect the spot being split. Component -3 of an overlapped spot gets flag 4 but
                // not 9, and component 3 gets both.
                if (ncomp > 1) {
                    kept.set(4);
                    if (c >= 0) kept.set(9);
                }
                rf.status = kept;
                // The sign is dropped only now, after the test for flag 9 has used it.
                rf.iComponentNum = std::abs(c);
                rfWrite(out, rf, 0);
            }
        }
    } catch (...) {
        delete out;  // an unclosed handle leaves nothing behind
        throw;
    }
    // The file must be closed before the sort, which opens it by name; a failed close may mean
    // that buffered records never reached the disk.
    if (rfClose(out) != 0)
        throw StatErrBadTempOpen(__LINE__, "unsorted temp file: " + unsortedName);
    rfSort({unsortedName}, sOutDflt, sortedName, sOutDflt, &s, PUTLINE, 0);
    (void)unsorted.remove();
    RfFile* in = rfOpen(sortedName, "", "r", &ier);
    // Up to this point sortedHeld owns the sorted file, so a failed open removes it; ownership
    // passes to the caller only once there is a handle to return.
    if (in == nullptr) throw StatErrBadTempOpen(__LINE__, "sorted temp file: " + sortedName);
    *sorted = std::move(sortedHeld);
    return in;
}

namespace {

// Both records are kept in the module state between runs, so their memory is allocated once; each
// run has to clear or overwrite what the last one left.
std::unique_ptr<StatAll>& allRecord() {
    return statState().all;
}
std::unique_ptr<StatAll>& resortedRecord() {
    return statState().resorted;
}

// The plot files of one run stay temporaries until the whole run has succeeded: a run that
// fails leaves the plots of an earlier run as they were.
struct PlotsOfTheRun {
    PlotsOfTheRun() = default;
    PlotsOfTheRun(const PlotsOfTheRun&) = delete;
    PlotsOfTheRun& operator=(const PlotsOfTheRun&) = delete;
    ~PlotsOfTheRun() {
        // Runs on every way out of statStatistics; if commit() was not reached, the temporaries
        // are discarded.
        if (m_bOpen) statDropPlotFiles();
    }
    void commit() {
        // The flag is lowered after the close, so if the close throws, the destructor still drops
        // what remains.
        if (m_bOpen) statClosePlotFiles();
        m_bOpen = false;
    }
    bool m_bOpen = false;
};

const char* formText(RfFileType t) {
    switch (t) {
        case RF_BINARY:
            return "File is in VallorJYV area detector binary format";
        case RF_HKL_SHORT:
            return "File is in VORNTEX HKLF 4 (<= 80 columns) format";
        case RF_MODULATED:
            return "File is in VallorJYV modulated-structure format";
        default:
            return "File is in VallorJYV area detector ASCII format";
    }
}

}  // namespace

// Runs in a fixed order: find the ranges, accumulate the file, count a re-sorted copy if spots
// overlap, merge its coverage, then print. The text goes out through PUTLINE as it is made, while
// the plots are committed only at the end. Failures are thrown after the files have been closed.
void statStatistics(const std::string& sTitle, const std::string& sBase, const std::string& sDflt,
                    const std::string& sTempDflt, int istatmask, bool bMakePlots, SampCompound& s,
                    STAT_PUTLINEFUNC PUTLINE, STAT_PUTWARNFUNC PUTWARN) {
    if (!allRecord()) allRecord() = std::make_unique<StatAll>();
    StatAll& all = *allRecord();

    // Resolutions are computed from a constrained copy; the caller's s keeps its measured
    // matrices.
    SampCompound s_constrained(s);
    statConstrainCells(&s_constrained);
    std::string merged, masked;
    xrayc::fnmMerge(sBase, sDflt, &merged);
    xrayc::fnmMask(merged, "A.B", &masked);
    const std::string trimmedName = xrayc::fnmTrim(masked, 40);
    all.clear();
    regInit(280.0f, 256.0f, 256.0f);

    int ipointgp[8], ifriedel[8];
    for (int c = 0; c < 8; ++c) {
        // An unmapped component borrows the first sample's symmetry; with no samples at all the
        // point group and Friedel entries are 0.
        const int samp = s.iMap(c) != 0 ? std::abs(s.iMap(c)) - 1 : 0;
        const bool known = samp < static_cast<int>(s.m_Sample.size());
        ipointgp[c] = known ? s.s_iPointgp(samp) : 0;
        ifriedel[c] = known ? s.s_iFriedel(samp) : 0;
    }
    const RfMask compmask;
    bool bIsMulti = false;

    int ier = 0;
    RfFile* fp = rfOpen(sBase, sDflt, "r", &ier);
    // Thrown before the try block, since there is no handle yet that would have to be closed.
    if (fp == nullptr) throw StatErrBadOpen(__LINE__, sBase);
    const RfFileType rftype = fp->m_type;
    RfFile* fpTemp = nullptr;
    xrayc::SigTemp tempFile;  // the re-sorted copy, removed when this goes
    PlotsOfTheRun plots;
    int ntotal_read = 0, nlines_read = 0;
    StatAll* resorted = nullptr;
    try {
        if (bMakePlots) {
            statOpenPlotFiles(sBase, sDflt, rftype);
            // Set only after the open has returned, so the guard never drops plot files that were
            // not opened.
            plots.m_bOpen = true;
        }
        fp->keepRecords();  // the passes below read the file two or three times
        statFindRanges(s, s_constrained, fp, istatmask, ipointgp, ifriedel, &bIsMulti,
                       all.m_hisComp, all.m_hisSamp, PUTLINE, PUTWARN);
        // Only a file with spots of several components is counted a second time, re-sorted,
        // from the ranges just found: the record (megabytes of rows) is made and copied then.
        if (bIsMulti) {
            if (!resortedRecord()) resortedRecord() = std::make_unique<StatAll>();
            resorted = resortedRecord().get();
            // The copy has to be taken between finding the ranges and the first accumulation:
            // earlier it would lack the ranges, later it would carry the sums of the first pass
            // and count them twice. It also overwrites what an earlier run left in the record.
            resorted->copyFrom(all);
        }
        fp->rewind();
        statAccumFile(fp, rftype, compmask, istatmask, s, s_constrained, ipointgp, ifriedel,
                      bMakePlots, &all);
        if (bIsMulti) {
            fp->rewind();
            fpTemp = statResortMulti(fp, sTempDflt, s, PUTLINE, &tempFile);
            if (fpTemp != nullptr) {
                // Bits 0x40 and 0x80 are taken out of the mask for this pass, so 0xC3 becomes
                // 0x03. Plots are off, since the first pass has already sent its reflections to
                // them.
                statAccumFile(fpTemp, fpTemp->m_type, compmask, istatmask & ~0xC0, s, s_constrained,
                              ipointgp, ifriedel, false, resorted);
            }
        }
        // Taken while the handle is still open; the summary is printed after it has been closed.
        ntotal_read = fp->m_nrefls;
        nlines_read = fp->m_lineno;
    } catch (...) {
        // The handles are closed before the temporary is removed, because Windows refuses to
        // delete a file that is open without delete sharing.
        rfClose(fp);
        if (fpTemp != nullptr) rfClose(fpTemp);
        (void)tempFile.remove();
        throw;
    }
    rfClose(fp);
    if (fpTemp != nullptr) {
        rfClose(fpTemp);
        (void)tempFile.remove();
        // Needs both passes complete, and has to come before any printing so that the coverage
        // columns include the overlapped spots.
        statMergeHistograms(*resorted, &all);
    }

    // run summary
    const StatCounters& ov = all.m_countSamp[0];
    PUTLINE("");
    statPrintDelimLine(PUTLINE);
    PUTLINE("Statistics for reflections in " + trimmedName);
    PUTLINE(formText(rftype));
    PUTLINE("");
    PUTLINE(xrayc::strPrintf("Number of lines read (incl comments) =       %10d", nlines_read));
    PUTLINE(xrayc::strPrintf("Number of reflection records read =          %10d", ntotal_read));
    PUTLINE(xrayc::strPrintf("Number of records with bad component number =%10d",
                             ov.m_nbad_components));
    // Not counted directly: it is the difference between the records read and the components used.
    PUTLINE(xrayc::strPrintf("Number of records with bad status value =    %10d",
                             ntotal_read - ov.m_ncomponents));
    PUTLINE(xrayc::strPrintf("Number of spots used =                       %10d", ov.m_nspots));
    PUTLINE(
        xrayc::strPrintf("Number of spot components used =             %10d", ov.m_ncomponents));
    if (rftype == RF_MODULATED) {
        PUTLINE("");
        PUTLINE(xrayc::strPrintf("Spots with 1 or more satellite components =  %10d",
                                 ov.m_nsatellites));
        PUTLINE(xrayc::strPrintf("Total number of satellite spot components =  %10d",
                                 ov.m_nsatcomponents));
    }

    // histogram sets
    int nCombined = 0;
    // nCombined counts the samples with data and decides below whether an overall set says
    // anything new.
    for (int is = 0; is < s.nSamples(); ++is) {
        int nCompHasReflections = 0;
        const int ncomp = s.s_nComponents(is);
        for (int ic = 0; ic < ncomp; ++ic) {
            const int f = s.sc_nInFile(is, ic);
            // Only the first 8 components of the file have a histogram set; others are passed over
            // and do not count as having data.
            if (f < 0 || f >= 8) continue;
            nCompHasReflections += statPrintComponentHistogramSet(
                sTitle, trimmedName, all.m_hisComp[f], all.m_countComp, all.m_countSamp, s,
                s_constrained, rftype, is, ic, PUTLINE);
        }
        if (ncomp > 1) {
            // With a single filled component the combined set would repeat that component's own.
            // The index is + 1 because entry 0 holds the total over all samples.
            if (nCompHasReflections > 1) {
                ++nCombined;
                statPrintSampleHistogramSet(sTitle, trimmedName, all.m_hisSamp[is + 1],
                                            all.m_countComp, all.m_countSamp, s, s_constrained,
                                            rftype, is, PUTLINE);
            } else {
                PUTLINE("");
                statPrintDelimLine(PUTLINE);
                PUTLINE(xrayc::strPrintf(
                    nCompHasReflections == 0
                        ? "Combined histogram set for sample %d contains no data will "
                          "not be output"
                        : "Combined histogram set for sample %d would be redundant and "
                          "will not be output",
                    is + 1));
                statPrintDelimLine(PUTLINE);
                // The combined set was not printed, but the sample does have data and so counts
                // towards the overall set.
                if (nCompHasReflections == 1) ++nCombined;
            }
        } else if (nCompHasReflections == 1) {
            ++nCombined;
        }
    }
    if (s.nTotalComponents() > 1) {
        // Two samples with data are needed. If one sample has two filled components and the other
        // none, nCombined is 1 and the overall set would only repeat the first sample's.
        if (nCombined >= 2) {
            statPrintGlobalHistogramSet(sTitle, trimmedName, all.m_hisSamp[0], all.m_countComp,
                                        all.m_countSamp, s, s_constrained, rftype, PUTLINE);
        } else {
            PUTLINE("");
            statPrintDelimLine(PUTLINE);
            PUTLINE(
                "Overall histogram set for all samples would be redundant and will not be "
                "output");
            statPrintDelimLine(PUTLINE);
        }
    }
    // The last step on purpose: an exception from any of the printing above still leaves the plots
    // of an earlier run in place.
    plots.commit();
}
