// The progress link: a TCP server that streams the program's progress to graphical clients
// as NUL-terminated text messages whose first six characters name their kind. It never reads
// from the clients. Off unless started with a port; safe to call from worker threads. The
// transport, the tags and the plain messages are link/inti_lib.cpp, whose state (the server,
// the tags, the counts and the queue of warnings) is one record written only there; the data
// messages (link/inti_data.h) build on its framing and never call back.
#pragma once

#include <string>

#include "xrayc/ipcs_lib.h"

// Starts the link afresh on iPort (-1: the link stays off); intiTerm closes it and forgets
// its tags and counts. The server listens on the loopback interface unless ZENT$LINK_ADDRESS
// names another IPv4 address ("*" or "0.0.0.0": every interface). The senders that lower
// modules call (this warning sender, the data senders of link/inti_data.h) are registered
// with them by the program's entry, before the link starts.
void intiInit(int iPort, bool bBrief);
xrayc::XCIpcServer& intiServer();
void intiUpdateConnections();
void intiTerm();
void intiSetRun(int iRun);
void intiSetFrame(int iFrame);
int intiGetPortNumber();
int intiGetNumConnections();

void intiSendProgram();
void intiSendBegOfIntegration();
void intiSendEndOfIntegration();
void intiSendBegOfRun(int iRun, const std::string& firstname);
void intiSendEndOfRun(int iRun, int iFrame);
void intiSendBegOfMerge();
void intiSendBegOfUGlobal();
void intiSendBegOfCGlobal();
void intiSendBegOfDecay();
void intiSendEndAll();
void intiSendWarning(int iPriority, const std::string& text);
void intiSendEndOfWarning();
// The listing layer's warning sender (listSetWarningSender): the warning and, with bEOW, its
// end, sent at once or by whichever thread holds or next takes the link; silent while the link
// is off, and for a warning that this thread raises while inside the link.
void intiQueueWarning(int iPriority, const std::string& s, bool bEOW);

// ---- Framing for the data senders (link/inti_data) -------------------------------------

// Holds the link while it lives, so that the messages sent meanwhile reach the clients
// unsplit by another thread's.
class IntiHold {
  public:
    IntiHold();
    ~IntiHold();
    IntiHold(const IntiHold&) = delete;
    IntiHold& operator=(const IntiHold&) = delete;
};
// The sender rule: the link was started and counts a client.
bool intiIsActive();
// One message and its NUL to every client while the link is started, whatever the count
// says; returns the number of clients that took it whole.
int intiSendText(const std::string& text);
// The same for a message built from a printf format, cut at 255 characters.
__attribute__((format(printf, 1, 2))) int intiSendFormatted(const char* fmt, ...);
// The run and frame tags as stored (-9999 unset), and brief mode.
int intiGetRunTag();
int intiGetFrameTag();
bool intiIsBrief();
// The per-frame sender keeps the count of the clients its messages reached.
void intiSetNumConnections(int n);
