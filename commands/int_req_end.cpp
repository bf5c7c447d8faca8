// The end of a run, endRun: the spots still held for their overlaps written, the end of the
// frames reported with the final profiles and GLOBAL's frame geometry, the partiality plots
// finished and the overlap summaries printed; a failed run keeps its reflections so far under a
// "_partial" name (intreqKeepPartial) and raises INTREQ 12. The run (int_req.cpp) calls it; it
// calls down into the frame loop (int_req_loop.cpp) for the profiles' listing only.
#include <unistd.h>

#include <string>

#include "commands/globcmd.h"
#include "commands/int_req.h"
#include "commands/int_req_internal.h"
#include "console/list_lib.h"
#include "engine/ints_lib.h"
#include "engine/ovr_lib.h"
#include "engine/rfwb_lib.h"
#include "framebg/frq_lib.h"
#include "xrayc/fnm_lib.h"

using namespace intreq_internal;

namespace {

const int HoldRecords = 12;

// The output name with "_partial" added to its name part; never a file that exists.
std::string partialName(const std::string& outname) {
    std::string name;
    xrayc::fnmMerge(namePart(outname) + "_partial", outname, &name);
    if (!fileExists(name)) return name;
    return uniqueBeside(outname, namePart(outname) + "_partial");
}

// Moves from to to without replacing a file at to; false when it did not move.
bool moveNoReplace(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) == 0) return true;
    ::unlink(to.c_str());
    return false;
}

}  // namespace

std::string intreqKeepPartial(const std::string& from, const std::string& outname) {
    // moved by the names the file system knows: a logical name is not one
    std::string src, out;
    xrayc::fnmTranslate(from, "", &src);
    xrayc::fnmTranslate(outname, "", &out);
    const std::string partial = partialName(out);
    return moveNoReplace(src, partial) ? partial : std::string();
}

namespace {

// Spots still held for their overlaps belong to this run's file; returns the error of the first
// that could not be written, empty when all were.
std::string writeHeldSpots(RunState& st) {
    RfReflection held[HoldRecords];
    std::string failed;
    while (rfwbDrainReflection(held)) {
        if (held[0].bUnwanted) continue;
        bool bWritten = false;
        std::string why;
        if (intsWriteReflection(held, st.sRef, *st.samp, &bWritten, st.PUTWARN, &why) != 0 &&
            failed.empty())
            failed = why.empty() ? std::string("a held spot could not be written") : why;
    }
    return failed;
}

// A run that ran out of frames: the end warning, the final profiles, and GLOBAL's frame
// geometry.
void reportEndOfFrames(RunState& st) {
    st.PUTLINE("");
    st.PUTWARN(3, true,
               (st.ier_loop != 0 ? "No more frames: " : "Requested number of frames processed: ") +
                   st.sTrimmed);
    st.PUTLINE("");
    if (st.ishmod != 0) listProfiles(st);
    try {
        globCmdSetParameters(st.absWidth, st.nrows, st.ncols);
    } catch (const xrayc::XCErr& e) {
        st.PUTWARN(2, true,
                   std::string("WARNING: GLOBAL's frame geometry not updated: ") + e.what());
    }
}

// A run whose data ended at a missing frame before the frames asked were done says so in its
// summary: the end of the data alone reads like a finished run.
void warnFramesMissing(const RunState& st) {
    const int asked = st.sIn.nFrames;
    if (st.ier_loop == 0 || !intIsEndOfData(st.ier_loop) || st.iframe >= asked) return;
    const std::string& first = frqEOF().m_first_nonexistent;
    listPutWarn(2, true,
                "WARNING: " + std::to_string(st.iframe) + " of the " + std::to_string(asked) +
                    " frames asked were integrated; the frames end at the missing frame " +
                    (first.empty() ? st.sTrimmed : trimmed(first)));
}

// A failed run keeps the reflections so far under a "_partial" name, then raises.
[[noreturn]] void stopRun(RunState& st) {
    const std::string reason = *st.sErrInt;
    std::string kept;
    if (st.rf->close() == 0) kept = intreqKeepPartial(st.unsorted, st.outname);
    throw IntreqErrStopped(
        __LINE__,
        st.sTrimmed + ": " + reason +
            (kept.empty() ? std::string() : "; reflections so far kept in " + trimmed(kept)));
}

}  // namespace

namespace intreq_internal {

// The end of the run; returns the index of the frame the loop ended at.
int endRun(RunState& st) {
    st.sTrimmed = trimmed(st.curfrm);
    if (st.ier_loop != 0) {
        if (st.sErrInt->empty())
            *st.sErrInt = st.sTrimmed;
        else
            *st.sErrInt += ": " + st.sTrimmed;
    }
    // -1 is the end of the data only when the frame queue has drained
    bool bFailed = st.ier_loop != 0 && !intIsEndOfData(st.ier_loop);

    // a held spot the file refuses fails the run as a spot of the loop does
    const std::string held = writeHeldSpots(st);
    if (!held.empty() && !bFailed) {
        *st.sErrInt = "Problem writing reflection file: " + held;
        bFailed = true;
    }
    if (!bFailed) {
        reportEndOfFrames(st);
        // a plot that cannot be written fails the run, which keeps its reflections as any
        // failed run does
        try {
            intFinishPartialityPlots();
        } catch (const xrayc::XCErr& e) {
            *st.sErrInt = e.what();
            bFailed = true;
        }
    }
    ovrRunPrint(listPutLine);
    ovrRunEndsPrint(listPutLine, listPutWarn);
    if (!bFailed) warnFramesMissing(st);
    if (bFailed) stopRun(st);
    // a run of its own puts its frames in place now; within INTEGRATE, with the sorted output
    if (st.frames) st.frames->commit();
    // the guards release in reverse order when the run's state goes
    return st.iframe;
}

}  // namespace intreq_internal
