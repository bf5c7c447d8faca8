// The link's start (intiInit): registers the data senders of link/inti_data.cpp with the
// modules that raise their messages, then opens the server of link/inti_lib.cpp. It sits above
// both, so that the transport calls nothing of the data senders, which build on it.
#include "link/inti_data.h"
#include "link/inti_lib.h"
#include "refine/zentals.h"
#include "reflections/stat_lib.h"

void intiInit(int iPort, bool bBrief) {
    statSetClientSenders(intiSendStatHisto, intiSendCoverage);
    ZentaLSClientSenders ls;
    ls.lsData = intiSendLSData;
    ls.simData = intiSendSimData;
    ls.begSim = intiSendBegSimProgress;
    ls.simProgress = intiSendSimProgress;
    ls.endSim = intiSendEndSimProgress;
    zentalsSetClientSenders(ls);
    zentalsSetTwinLawSenders(intiSendBegTwinLaws, intiSendTwinLaw, intiSendEndTwinLaws);
    intiOpen(iPort, bBrief);
}
