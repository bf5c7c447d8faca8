// The frame loop: the engine's prime step that fills the frame queue, then for each frame the
// engine's frame step, the frame's row of the frame table (with its header block when due), the
// local refinement, the background snapshot, the model profiles' listing and the step to the
// next frame of the series. The run (int_req.cpp) calls it, and the end of the run
// (int_req_end.cpp) the profiles' listing; it calls down into the checks (int_req_checks.cpp)
// and the listings (int_req_listing.cpp) only.
#include <string>

#include "commands/int_req.h"
#include "commands/int_req_internal.h"
#include "commands/sha_req.h"
#include "framebg/bgf_lib.h"
#include "refine/zentals.h"
#include "xrayc/frm_lib.h"
#include "xrayc/tim_lib.h"

using namespace intreq_internal;

namespace {}  // namespace

int intreqFramesBetweenHeaders(int nComponents) {
    return nComponents > 1 ? 24 / (nComponents + 2) : 20;
}

namespace intreq_internal {

// The engine's prime step fills the frame queue (its code is not looked at), then the loop's
// counters and the start clock.
void primeFrames(RunState& st) {
    const IntReqInput& a = st.a;
    st.steps = shaCurrentSteps();
    st.perFrame = &intReqState().perFrame;
    st.fWidNom = static_cast<float>(st.dWidNom);
    st.curfrm = a.m_file;
    // a failed prime step ends the run before its frame loop, as a failed frame step would
    st.ier_loop = st.steps.prime(st.curfrm, a.m_dflt, a.m_timeout, st.sIn, st.fWidNom, st.vspotsize,
                                 st.fRotAxis, st.samp, st.sErrInt, st.PUTLINE, st.PUTWARN);

    st.nBetweenHeaders = intreqFramesBetweenHeaders(st.samp->nTotalComponents());
    *st.ptStart = xrayc::timSecnds(0.0);
    st.sIn.bForceLsInit = false;
    st.bSnapshots = a.m_ibgfreq != 0;
    st.bAveraged = (st.sIn.iVerbosity & 15) <= 1;
}

void listProfiles(RunState& st) {
    st.steps.printProfiles(st.a.m_irun, st.bAveraged, st.sIn.bSkewness, st.PUTLINE);
}

}  // namespace intreq_internal

namespace {

// The engine's step on one frame; false when it processed none. The ending exposure grows by
// the time per frame.
bool integrateFrame(RunState& st) {
    int n_ls_queue[SAMP_MAXSAMPCOMP] = {};
    float fitscale = 1.0f;
    bool bTopped = false;
    st.fracbgupd = 0.0f;
    st.ier_loop = st.steps.frame(
        "", "", st.iframe, st.sIn, st.sRef, st.sLS, st.fWidNom, st.vspotsize, st.fRotAxis,
        st.fVNorm, st.samp, st.perFrame, n_ls_queue, &st.fracbgupd, &fitscale, &st.avMissingV,
        &st.excessiveMissingI, st.hklOverlap, &bTopped, st.sErrInt, st.PUTLINE, st.PUTWARN);
    if (st.ier_loop == 0) *st.dFitScale = fitscale;
    if (bTopped) *st.bTPR = true;
    if (st.ier_loop != 0) return false;
    *st.dEndingExp += st.time1 / 3600.0;
    return true;
}

// The header block when it is due, then the frame's row of statistics.
void printFrameStats(RunState& st) {
    const bool bHeader = st.iframe % st.nBetweenHeaders == 0 || st.sIn.bForceLsInit;
    if (bHeader) {
        intreqWriteHeader(st.sIn, st.fracbgupd, st.bUseDynamic, st.PUTLINE, st.PUTWARN);
        intreqCheckProfileStats(st.PUTLINE, st.PUTWARN);
        st.PUTLINE(st.a.m_title);
    }
    std::string label;
    intreqPerFrameExtension(st.curfrm, &label);
    st.steps.printFrameStats(*st.samp, *st.perFrame, st.iframe, label, bHeader, st.PUTLINE);
    st.sIn.bForceLsInit = false;
}

// The local refinement every m_nlsrefine frames; its time adds to the refinement time.
void refineLocally(RunState& st) {
    if (st.a.m_nlsrefine <= 0) return;
    const double t0 = xrayc::timSecnds(0.0);
    if ((st.iframe + 1) % st.a.m_nlsrefine == 0) {
        int lsCode = 0;
        const float pixpercm = xrayc::frmGetPixelsPerCm();
        const float rlverr = 0.0f;
        st.steps.ls(DURING_INTEGRATION, true, st.samp, st.samp, pixpercm, rlverr, st.sIn.iVerbosity,
                    0, &lsCode, st.PUTSTR, st.PUTLINE, st.PUTWARN);
        // the next frame step restarts the update sums from the refined model
        st.sIn.bForceLsInit = true;
    }
    *st.ptLS += xrayc::timSecnds(t0);
}

// The running background every m_ibgfreq frames, under the next snapshot name; snapshots stop
// when no further name can be formed.
void writeBgSnapshot(RunState& st) {
    if (!(st.bSnapshots && (st.iframe + 1) % st.a.m_ibgfreq == 0)) return;
    const std::string title = "BG at frame " + std::to_string(st.iframe + 1);
    bool bWritten = true;
    try {
        bgfWrite(st.sSnap, st.a.m_dflt, &title, st.iFormat);
    } catch (const xrayc::XCErr& e) {
        bWritten = false;
        st.PUTWARN(2, true,
                   "WARNING: Can't write BG snapshot " + trimmed(st.sSnap) + ": " + e.what());
    }
    if (bWritten) st.PUTLINE("BG snapshot written to " + trimmed(st.sSnap));
    std::string next;
    if (nextSeriesName(st.sSnap, &next)) {
        st.sSnap = next;
    } else {
        st.PUTWARN(2, true,
                   "WARNING: Can't form the next BG snapshot name after " + trimmed(st.sSnap) +
                       "; no further snapshots will be written");
        st.bSnapshots = false;
    }
}

// The model profiles every m_ishfreq frames.
void listProfilesEvery(RunState& st) {
    st.ishmod = -1;
    if (st.a.m_ishfreq != 0) {
        st.ishmod = (st.iframe + 1) % st.a.m_ishfreq;
        if (st.ishmod == 0) {
            listProfiles(st);
            st.PUTLINE("");
        }
    }
}

// Steps to the next frame of the series; false when the requested frames are done or the
// series has no next name.
bool nextFrame(RunState& st) {
    if (st.iframe == st.sIn.nFrames - 1) return false;
    std::string next;
    if (!nextSeriesName(st.curfrm, &next)) {
        st.PUTLINE("");
        st.PUTWARN(2, true, "Can't compute next name in frame series. Assuming end of run ...");
        st.PUTLINE("");
        return false;
    }
    st.curfrm = next;
    ++st.iframe;
    ++st.bor->m_iframe;
    return st.iframe < st.sIn.nFrames;
}

}  // namespace

namespace intreq_internal {

// One frame of the loop; false when the loop ends.
bool stepFrame(RunState& st) {
    if (!integrateFrame(st)) return false;
    printFrameStats(st);
    refineLocally(st);
    writeBgSnapshot(st);
    listProfilesEvery(st);
    return nextFrame(st);
}

}  // namespace intreq_internal
