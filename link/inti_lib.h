// The progress link: a TCP server that streams the program's progress to graphical clients
// as NUL-terminated text messages whose first six characters name their kind. It never reads
// from the clients. Off unless started with a port; safe to call from worker threads.
#pragma once

#include <string>

#include "xrayc/ipcs_lib.h"

// Starts the link on iPort (-1: the link stays off) and registers the warning sender with
// the listing layer. The server listens on the loopback interface unless ZENT$LINK_ADDRESS
// names another IPv4 address ("*" or "0.0.0.0": every interface).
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
