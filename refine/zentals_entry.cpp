// The one entry through which the program refines: every sample of a model, once during
// integration, twice (separate cells, then one cell) in a global refinement. Its records and the
// twin-law senders are fields of the module's state record, written only here.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "refine/zentals.h"
#include "refine/zentals_internal.h"
#include "xrayc/str_lib.h"

using zentalsi::ZentaLSState;
using zentalsi::zentaLSState;

namespace {

constexpr int kNotTied = -9999;  // run and frame of a result tied to neither
// The held flags of a pass are arrays of this size indexed by component, so a sample's component
// count has to stay within it.
constexpr int kMaxComp = 8;      // components of a sample

// Refinement count and 2-theta range of a pass, a sample or a model.
struct Tally {
    // The range starts inverted so that the first record added sets both ends: 4.2 to 55.0 gives
    // min(9999, 4.2) and max(-9999, 55.0). A tally to which nothing was added keeps the inverted
    // range and a count of 0.
    int n = 0;
    double tthmin = 9999.0;
    double tthmax = -9999.0;

    // Works in 2-theta as the records do; whoever stores a tally in a model halves its range to
    // theta.
    void add(const ZentaLSResults& r) {
        n += r.m_ncompused;
        tthmin = std::min(tthmin, static_cast<double>(r.m_tthmin));
        tthmax = std::max(tthmax, static_cast<double>(r.m_tthmax));
    }
};

// The summary code reports the last pass unless an earlier one had too few reflections or
// failed.
void updateCode(int* ls_code, const ZentaLSResults& first) {
    // Codes 0 to 2 give way to the newer status, while a negative one or one above 2 sticks.
    // Statuses 1, 5, 2 in turn leave 5, but 1, 2 leave 2. It relies on zentaLS setting the code to
    // 0 before the first pass.
    if (*ls_code >= 0 && *ls_code <= 2) *ls_code = first.m_istatus;
}

void heading(const std::string& title, const SampCompound& samp, int s, PINT_PUTLINEFUNC PUTLINE) {
    PUTLINE("................");
    PUTLINE(title);
    PUTLINE("This sample is a " + samp.s_characteristicString(s));
}

// Hands over the records of one pass singly, with sample and component numbers counted from 1.
// Held components are not filtered out here, so their records go out too.
void sendResults(ZentaLSResultsType type, int s, const SampCompound& samp, int n,
                 const ZentaLSResults* r) {
    const ZENTALS_SENDLSDATAFUNC send = zentalsClientSenders().lsData;
    if (send == nullptr) return;
    for (int c = 0; c < n; ++c)
        send(type, s + 1, samp.nSamples(), samp.s_piCompMap(s), c + 1, n, kNotTied, kNotTied, r[c]);
}

// Unlike sendResults this makes one call for the whole sample, and it does so even when the number
// of simulations is 0.
void sendSimulations(int s, const SampCompound& samp, int n, const ZentaLSSimResults& sim) {
    const ZENTALS_SENDSIMDATAFUNC send = zentalsClientSenders().simData;
    if (send != nullptr)
        send(zentaLSState().mMonteCarloPar.m_nsimulations, s + 1, samp.nSamples(),
             samp.s_piCompMap(s), n, sim);
}

// The switch alone is not enough: with no simulations run there is nothing to replace the
// least-squares deviations with.
bool useSimESDs() {
    const ZentaLSMonteCarloPar& mc = zentaLSState().mMonteCarloPar;
    return mc.m_bUseSimESDs && mc.m_nsimulations > 0;
}

// A component's global count and theta range, its cell and volume ESDs from esd, and no
// Monte-Carlo marks.
void keepComponentStats(SampCompound* samp, int s, int c, const ZentaLSResults& r,
                        const ZentaLSResults& esd) {
    // Records hold 2-theta and the model holds theta, hence the halves: 4.2 to 55.0 is stored as
    // 2.1 to 27.5.
    samp->sc_setGl(s, c, r.m_ncompused, r.m_tthmin / 2.0, r.m_tthmax / 2.0);
    samp->sc_setCellESD(s, c, esd.m_cellesdcor);
    samp->sc_setVolESD(s, c, static_cast<double>(esd.m_volesdcor));
    // Callers run the Monte-Carlo replacement after this step, as resetting the marks later would
    // wipe what it set.
    samp->sc_setMC(s, c, false, 0, 0, 0.0, 0.0);
}

// The statistics of the components a pass held, as they were before it: the pass determined
// nothing of them, so that its counts, deviations and Monte-Carlo marks must not stand for them.
class HeldStats {
  public:
    // Copies the statistics by value, so it has to be built after the pass has filled the held
    // flags but before the calls that overwrite statistics. It keeps the model's pointer, and the
    // model must outlive it.
    HeldStats(SampCompound* samp, int s, int n, const bool* held) : m_samp(samp), m_s(s) {
        for (int c = 0; c < n; ++c)
            if (held[c]) m_kept.emplace_back(c, cif(c));
    }
    // Looks each component up in the model again and writes the copy back. It has to come after
    // the last step that writes the sample's statistics, or that step would undo it.
    void restore() const {
        for (const auto& [c, stats] : m_kept) cif(c) = stats;
    }
    // file component f of each held component marked in inFile
    void mark(bool* inFile) const {
        // Marks are only set, never cleared, so those of several samples gather in the caller's
        // one array. A file component outside the array is passed over.
        for (const auto& kept : m_kept) {
            const int f = m_samp->sc_nInFile(m_s, kept.first);
            if (f >= 0 && f < ZENTALS_NQUEUES) inFile[f] = true;
        }
    }

  private:
    SampCIFStats& cif(int c) const {
        return m_samp->m_Sample[static_cast<size_t>(m_s)].m_Component[static_cast<size_t>(c)].m_CIF;
    }
    SampCompound* m_samp;
    int m_s;
    std::vector<std::pair<int, SampCIFStats>> m_kept;
};

// Sends each pair of components once, lower number first: three components give 1-2, 1-3 and 2-3.
// The begin and end senders frame the pairs, and each of the three is skipped on its own if null.
void sendTwinLaws(const SampCompound& samp, int s, int n) {
    ZentaLSState& st = zentaLSState();
    if (st.mSendBegTwin != nullptr) st.mSendBegTwin(s + 1, samp.nSamples(), n, samp.s_piCompMap(s));
    xrayc::XCMatrix<double>& law = st.twinLaw;
    // One buffer serves every pair, so a receiver that wants to keep a law has to copy it before
    // it returns.
    float* const buf = st.twinBuf;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            samp.sc_twinlaw(s, i, j, &law);
            for (int k = 0; k < 9; ++k) buf[k] = static_cast<float>(law.az(k));
            if (st.mSendTwin != nullptr) st.mSendTwin(i + 1, j + 1, buf);
        }
    if (st.mSendEndTwin != nullptr) st.mSendEndTwin();
}

}  // namespace

// Replaces all three senders together, and they stay in force until the next call. A null pointer
// switches that one off.
void zentalsSetTwinLawSenders(ZENTALS_SENDBEGTWINFUNC beg, ZENTALS_SENDTWINFUNC law,
                              ZENTALS_SENDENDTWINFUNC end) {
    ZentaLSState& st = zentaLSState();
    st.mSendBegTwin = beg;
    st.mSendTwin = law;
    st.mSendEndTwin = end;
}

// A global refinement given samp2 writes the separate-cell results to samp and the single-cell
// results to samp2; any other call makes one pass per sample on samp. The return value is the
// first nonzero one of the passes, while ls_code is gathered by updateCode from the status in each
// pass's first record.
int zentaLS(ZentaLSResultsType itype, bool bLocal, SampCompound* samp, SampCompound* samp2,
            const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots, int* ls_code,
            PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN,
            ZentaLSHeld* held) {
    ZentaLSState& st = zentaLSState();
    ZentaLSSimResults sim(st.mMonteCarloPar.m_nsimulations);

    // Read from the type as the caller gave it, before the folding below, and dependent on the
    // enumeration placing the global types after LOCAL_AVERAGE.
    const bool bGlobal = itype > LOCAL_AVERAGE;
    if (itype == LOCAL_AVERAGE) itype = DURING_INTEGRATION;
    // The single-cell types fold into their base types because both passes are run here anyway.
    // The component argument tells zentaSampleLS which pass it is, and singleType labels the
    // second one's results for the client.
    if (itype == GLOBAL_U_SINGLE_CELL) itype = GLOBAL_UNCONSTRAINED;
    if (itype == GLOBAL_C_SINGLE_CELL) itype = GLOBAL_CONSTRAINED;
    const ZentaLSResultsType singleType =
        itype == GLOBAL_UNCONSTRAINED ? GLOBAL_U_SINGLE_CELL : GLOBAL_C_SINGLE_CELL;
    *ls_code = 0;
    int result = 0;
    // This cursor moves on by n after each pass and is not reset between samples, so the records
    // of the whole call have to fit the state's array.
    ZentaLSResults* r = st.entryRecords;

    const int N = samp->nSamples();
    Tally model1, model2;
    for (int s = 0; s < N; ++s) {
        // The records outlive a call, so the sample's first one, whose status updateCode reads, is
        // cleared before the pass.
        r->clear();
        PUTLINE("");
        const int n = samp->s_nComponents(s);
        int pass = 0;
        // Without a second model a global type takes the plain branch below and is refined once.
        if (bGlobal && samp2 != nullptr) {
            if (n < 2)
                heading(
                    xrayc::strPrintf("Global Refinement, sample %d of %d -- single-component data",
                                     s + 1, N),
                    *samp, s, PUTLINE);
            else
                heading(xrayc::strPrintf(
                            "Global Refinement, sample %d of %d -- separate unit cells from "
                            "%d-component data",
                            s + 1, N, n),
                        *samp, s, PUTLINE);
            bool held1[kMaxComp] = {};
            pass = zentaSampleLS(itype, n < 2 ? 0 : -2, s, samp, pixpercm, rlverr, iVerbosity,
                                 iLSPlots, r, &sim, PUTSTR, PUTLINE, PUTWARN, held1);
            updateCode(ls_code, r[0]);
            // Both models are saved, because the copy of deviations and the Monte-Carlo
            // replacement below write to samp2 as well.
            const HeldStats kept1(samp, s, n, held1), kept1in2(samp2, s, n, held1);
            Tally sample;
            for (int c = 0; c < n; ++c) {
                // The pass determined nothing of a held component, so it must not add to the
                // counts or widen the ranges.
                if (held1[c]) continue;
                sample.add(r[c]);
                model1.add(r[c]);
                keepComponentStats(samp, s, c, r[c], r[c]);
            }
            sendResults(itype, s, *samp, n, r);
            sendSimulations(s, *samp, n, sim);
            // A sample of one component gets no second pass, so what is copied here stands in
            // samp2. With more components the single-cell pass sets the cell deviations anew.
            samp->copySampleESDsTo(s, samp2);
            if (useSimESDs()) {
                zentalsReplaceESDsWithMonteCarlo(s, sim, samp);
                // Done after the copy, which would otherwise put the least-squares deviations back
                // over these.
                zentalsReplaceESDsWithMonteCarlo(s, sim, samp2);
            }
            kept1.restore();
            kept1in2.restore();
            if (held != nullptr) kept1.mark(held->inSamp);
            samp->s_setGl(s, sample.n, sample.tthmin / 2.0, sample.tthmax / 2.0);
            // Steps past the first pass's records so that the second pass does not overwrite them.
            r += n;

            // With one component the pass above already refined a single cell, so a second would
            // add nothing.
            if (n >= 2) {
                heading(
                    xrayc::strPrintf("Global Refinement, sample %d of %d -- single unit cell from "
                                     "%d-component data",
                                     s + 1, N, n),
                    *samp, s, PUTLINE);
                sim.clear();
                bool held2[kMaxComp] = {};
                const int single =
                    zentaSampleLS(itype, -1, s, samp2, pixpercm, rlverr, iVerbosity, iLSPlots, r,
                                  &sim, PUTSTR, PUTLINE, PUTWARN, held2);
                // The first pass's failure takes precedence; the second's return value counts only
                // if the first gave 0.
                if (pass == 0) pass = single;
                updateCode(ls_code, r[0]);
                const HeldStats kept2(samp2, s, n, held2);
                Tally sample2;
                for (int c = 0; c < n; ++c) {
                    if (held2[c]) continue;
                    sample2.add(r[c]);
                    model2.add(r[c]);
                    // the one cell's deviations are those of the first record
                    keepComponentStats(samp2, s, c, r[c], r[0]);
                }
                sendResults(singleType, s, *samp2, n, r);
                sendSimulations(s, *samp2, n, sim);
                if (useSimESDs()) zentalsReplaceESDsWithMonteCarlo(s, sim, samp2);
                kept2.restore();
                if (held != nullptr) kept2.mark(held->inSamp2);
                samp2->s_setGl(s, sample2.n, sample2.tthmin / 2.0, sample2.tthmax / 2.0);
                // The laws come from samp, that is from the separate-cell orientations.
                sendTwinLaws(*samp, s, n);
                r += n;
            }
        } else {
            if (n < 2)
                heading(xrayc::strPrintf("Refinement, sample %d of %d -- single-component data",
                                         s + 1, N),
                        *samp, s, PUTLINE);
            else
                heading(xrayc::strPrintf("Refinement, sample %d of %d -- separate unit cells from "
                                         "%d-component data",
                                         s + 1, N, n),
                        *samp, s, PUTLINE);
            pass = zentaSampleLS(itype, n < 2 ? 0 : -2, s, samp, pixpercm, rlverr, iVerbosity,
                                 iLSPlots, r, &sim, PUTSTR, PUTLINE, PUTWARN);
            // Only a pass that returned 0 enters the local averages, so a failed refinement cannot
            // distort them.
            if (pass == 0 && bLocal) zentaLSLocalAccum(*samp, s, r);
            updateCode(ls_code, r[0]);
            sendResults(itype, s, *samp, n, r);
            r += n;
        }
        // Later samples are still refined after a failure: passes returning 0, 3, 5 make the call
        // return 3.
        if (result == 0) result = pass;
    }

    if (bGlobal && samp2 != nullptr) {
        for (int s = 0; s < N; ++s)
            if (samp->s_nComponents(s) > 1) samp->s_printTwinLaws(s, PUTLINE);
        samp->setGl(model1.n, model1.tthmin / 2.0, model1.tthmax / 2.0);
        samp2->setGl(model2.n, model2.tthmin / 2.0, model2.tthmax / 2.0);
    }
    return result;
}

// For callers that do not ask which components were held. Held components still keep their earlier
// statistics; they are just not reported.
int zentaLS(ZentaLSResultsType itype, bool bLocal, SampCompound* samp, SampCompound* samp2,
            const float& pixpercm, const float& rlverr, int iVerbosity, int iLSPlots, int* ls_code,
            PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    return zentaLS(itype, bLocal, samp, samp2, pixpercm, rlverr, iVerbosity, iLSPlots, ls_code,
                   PUTSTR, PUTLINE, PUTWARN, nullptr);
}
