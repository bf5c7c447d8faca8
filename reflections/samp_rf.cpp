// One reflection file per sample; the module's state (a spot, the renumbering) is SampRfState
// s_samprf, written only by sampRfSeparateSamples.
#include "reflections/samp_rf.h"

#include <cstdlib>
#include <memory>
#include <system_error>

#include "reflections/rf_lib.h"
#include "reflections/rf_spotout.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"

namespace {

const char* const Facility = "SAMP";
constexpr int FacilityNumber = 2014;
constexpr int DbgLevel = 10;

// Carries its own facility number, so doesNotFit, which looks for another one, never takes these
// errors for a value that does not fit.
class SampErr : public xrayc::XCErr {
  public:
    SampErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class SampErrBadSeparateInput : public SampErr {
  public:
    SampErrBadSeparateInput(int line, const std::string& name)
        : SampErr(13, line, "Can't open input reflection file for sample separation: " + name) {}
};

class SampErrBadSeparateOutput : public SampErr {
  public:
    SampErrBadSeparateOutput(int line, const std::string& name)
        : SampErr(14, line, "Can't open output reflection file for sample separation: " + name) {}
};

// A nonzero e is an error number whose system text is appended; the record-writing failure leaves
// it 0 and names the file only.
class SampErrBadSeparateOutRefl : public SampErr {
  public:
    SampErrBadSeparateOutRefl(int line, const std::string& name, int e = 0)
        : SampErr(15, line,
                  "Error writing output reflection file for sample separation: " + name +
                      (e != 0 ? ": " + std::system_category().message(e) : std::string())) {}
};

// The result of closing the input is dropped, as nothing was written to it.
struct InClose {
    void operator()(RfFile* fp) const { rfClose(fp); }
};
// Deletes the handle instead of calling rfClose, so an exception on the way abandons the output
// rather than finishing it.
struct OutAbandon {
    void operator()(RfFile* fp) const { delete fp; }
};

// The 0-based sample of a file component (0-based); a map entry of 0 is sample 1.
int sampleOf(const SampCompound& s, int ninfile) {
    // The sign of a map entry is ignored: -3 and 3 both give sample 2, counted from 0.
    const int v = std::abs(s.iMap(ninfile));
    return (v == 0 ? 1 : v) - 1;
}

// The module's state, written only by sampRfSeparateSamples: its spot (too large for the stack)
// and the renumbering of the components.
struct SampRfState {
    RfMulti spot;
    int renum[SAMP_MAXSAMPCOMP];
};
// One shared instance, so sampRfSeparateSamples cannot run twice at the same time.
SampRfState s_samprf;

}  // namespace

int sampRfSeparateSamples(const SampCompound& s, const std::string& sBase, const std::string& sDflt,
                          int* nnew, SAMP_PINT_PUTLINEFUNC PUTLINE) {
    RfMulti& spot = s_samprf.spot;
    int(&renum)[SAMP_MAXSAMPCOMP] = s_samprf.renum;
    *nnew = 0;
    // A single component leaves nothing to separate; *nnew is already 0 here.
    if (s.nTotalComponents() <= 1) return 0;

    int nWithWanted = 0;
    for (int is = 0; is < s.nSamples(); ++is)
        for (int ic = 0; ic < s.s_nComponents(is); ++ic)
            if (s.sc_bIsWanted(is, ic)) {
                // The break counts a sample once however many of its components are wanted.
                ++nWithWanted;
                break;
            }

    for (int is = 0; is < s.nSamples(); ++is) {
        const int ncomp = s.s_nComponents(is);
        int nwanted = 0;
        for (int ic = 0; ic < ncomp; ++ic) nwanted += s.sc_bIsWanted(is, ic) ? 1 : 0;
        if (nwanted == 0) continue;

        // Wanted components take 1..w in sample order and the unwanted ones follow, so that no
        // two components of the file share a number.
        for (int j = 0; j < SAMP_MAXSAMPCOMP; ++j) renum[j] = j;
        int n = 0;
        bool renumbered = false;
        // The first pass numbers the wanted components, the second the rest. If a sample has file
        // components 1, 3 and 4 and 3 is unwanted, then 1 becomes 0, 4 becomes 1 and 3 becomes 2.
        for (int pass = 0; pass < 2; ++pass)
            for (int ic = 0; ic < ncomp; ++ic) {
                if (s.sc_bIsWanted(is, ic) != (pass == 0)) continue;
                const int f = s.sc_nInFile(is, ic);
                // An entry outside the table is passed over without using up a number.
                if (f < 0 || f >= SAMP_MAXSAMPCOMP) continue;
                renum[f] = n++;
                renumbered = renumbered || renum[f] != f;
            }
        // A lone wanted sample gets a file only if at least one of its components changes number.
        if (nWithWanted < 2 && !renumbered) continue;

        int ier = 0;
        // The input is opened afresh for each sample, so every output file costs one full pass
        // over it.
        std::unique_ptr<RfFile, InClose> in(rfOpen(sBase, sDflt, "r", &ier));
        if (!in) throw SampErrBadSeparateInput(__LINE__, sBase);

        std::string name, outName;
        xrayc::fnmMask(sBase, "A", &name);
        // Satellite indices decide first, then the form of the input, then whether two or more
        // components are wanted.
        const char* ext = s.s_nSatIndices(is) >= 1  ? ".ram"
                          : in->m_type == RF_BINARY ? (nwanted < 2 ? "._rb" : ".mub")
                                                    : (nwanted < 2 ? ".raw" : ".mul");
        xrayc::fnmMerge(name + "_samp" + std::to_string(is + 1) + ext, sBase, &outName);
        std::unique_ptr<RfFile, OutAbandon> out(rfOpen(outName, sDflt, "w", &ier));
        if (!out) {
            in.reset();
            throw SampErrBadSeparateOutput(__LINE__, outName);
        }

        int nspots = 0, nrecs = 0;
        int rc;
        // A status mask of 0 rejects no record, so spots arrive complete as far as status goes.
        while ((rc = rfReadMulti(in.get(), RfMask(), 0, &spot)) == 0) {
            int kept = 0;
            bool mixed = false;
            for (int i = 0; i < spot.n(); ++i) {
                const RfReflection& r = spot.m_rf[i];
                int c = std::abs(r.iComponentNum);
                if (c == 0) c = 1;
                if (c > SAMP_MAXSAMPCOMP) continue;
                // One record of another sample drops the whole spot, so a spot overlapping two
                // samples goes into neither file.
                if (sampleOf(s, c - 1) != is) {
                    mixed = true;
                    break;
                }
                // Kept records move down within the same array; kept never exceeds i, so no unread
                // record is overwritten.
                spot.m_rf[kept] = r;
                spot.m_rf[kept].iComponentNum = renum[c - 1] + 1;
                ++kept;
            }
            if (kept == 0 || mixed) continue;
            // All but the last are negated, so components 1, 2, 3 go out as -1, -2, 3. The writer
            // gets sign 0 below and keeps exactly these signs.
            for (int i = 0; i < kept - 1; ++i) spot.m_rf[i].iComponentNum *= -1;
            try {
                for (int i = 0; i < kept; ++i) rfWrite(out.get(), spot.m_rf[i], 0);
            } catch (const xrayc::XCErr&) {
                // Any refusal by the writer, even of a single value, ends the separation here, and
                // unwinding abandons the output.
                throw SampErrBadSeparateOutRefl(__LINE__, outName);
            }
            ++nspots;
            nrecs += kept;
        }
        // The loop ends on any nonzero code; -1 is the plain end of the file, and others are
        // reported as system errors.
        if (rc != -1) rfThrowSystemError(rc, Facility, "reading " + sBase, __LINE__);
        in.reset();
        // Ownership is released first because rfClose disposes of the handle, and the deleter must
        // not touch it again.
        if (const int rc = rfClose(out.release()); rc != 0)
            throw SampErrBadSeparateOutRefl(__LINE__, outName, rc);
        // Counted only after a successful close, so if a later sample throws, the caller still
        // sees how many files were finished.
        ++*nnew;

        PUTLINE("");
        PUTLINE("Separate reflection file written containing sample " + std::to_string(is + 1) +
                ": " + outName);
        PUTLINE("   file contains " + std::to_string(nrecs) + " components in " +
                std::to_string(nspots) + " reflections");
        for (int ic = 0; ic < ncomp; ++ic) {
            const int f = s.sc_nInFile(is, ic);
            if (f < 0 || f >= SAMP_MAXSAMPCOMP || renum[f] == f) continue;
            PUTLINE("   component " + std::to_string(f + 1) + " in input was re-numbered to " +
                    std::to_string(renum[f] + 1) + " in output");
        }
    }
    return 0;
}
