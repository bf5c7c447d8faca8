// One integration run, intReq: runBody makes the run's state (RunState, int_req_internal.h)
// and takes it through set-up (int_req_setup.cpp), the prime step and the frame loop
// (int_req_loop.cpp) and the end of the run (int_req_end.cpp); intReq then prints the timing
// (int_req_listing.cpp) and the run's closing line. The top of the module's files: it calls
// each of them, and none of them calls it.
#include "commands/int_req.h"

#include <string>

#include "commands/int_req_internal.h"
#include "console/list_lib.h"
#include "shell/pgm_lib.h"

using namespace intreq_internal;

namespace {

void listPutConsVoid(const std::string& s) {
    listPutCons(s);
}

// One run: set-up, the prime step, the frame loop, the end of the run.
int runBody(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
            int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
            std::string* sUnsortedName, PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE,
            PINT_PUTWARNFUNC PUTWARN, double* ptStart, double* ptLS) {
    RunState st(a, samp, PUTSTR, PUTLINE, PUTWARN);
    st.dEndingExp = dEndingExp;
    st.dFitScale = dFitScale;
    st.nComponents = nComponents;
    st.bTPR = bTPR;
    st.sOutNameUsed = sOutNameUsed;
    st.sErrInt = sErrInt;
    st.sUnsortedName = sUnsortedName;
    st.ptStart = ptStart;
    st.ptLS = ptLS;
    setUpRun(st);
    primeFrames(st);
    if (st.ier_loop == 0 && st.sIn.nFrames > 0)
        while (stepFrame(st)) {
        }
    return endRun(st);
}

}  // namespace

int intReq(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
           int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
           std::string* sUnsortedName, PINT_PUTSTRFUNC PUTSTR, PINT_PUTLINEFUNC PUTLINE,
           PINT_PUTWARNFUNC PUTWARN) {
    *dFitScale = 1.0;
    *bTPR = false;
    *nComponents = 0;
    *dEndingExp = a.m_exposure;
    sErrInt->clear();
    sUnsortedName->clear();
    int iframe = 0;
    double tStart = 0.0, tLS = 0.0;
    try {
        iframe = runBody(a, samp, dEndingExp, dFitScale, nComponents, bTPR, sOutNameUsed, sErrInt,
                         sUnsortedName, PUTSTR, PUTLINE, PUTWARN, &tStart, &tLS);
    } catch (...) {
        pgmPutLineStamped("Integration exited with error status ==================", PUTLINE, true);
        throw;
    }
    PUTLINE("");
    intreqPrintTimingStats(tStart, tLS, iframe, PUTLINE);
    pgmPutLineStamped("Integration completed normally ========================", PUTLINE, true);
    return 0;
}

int intReq(const IntReqInput& a, SampCompound* samp, double* dEndingExp, double* dFitScale,
           int* nComponents, bool* bTPR, std::string* sOutNameUsed, std::string* sErrInt,
           std::string* sUnsortedName) {
    return intReq(a, samp, dEndingExp, dFitScale, nComponents, bTPR, sOutNameUsed, sErrInt,
                  sUnsortedName, listPutConsVoid, listPutLine, listPutWarn);
}
