// The listing layer: every line meant for the user goes through here, to the console and the
// current list file; warnings are coloured by level and forwarded to the progress link; a
// diagnostic log records the life of the process. Safe to call from worker threads. Its state
// (the open list file, the console's switches, the hooks) is one record in
// console/list_lib.cpp, written only there.
#pragma once

#include <string>

#include "xrayc/dbg_lib.h"

// The program's identity, which heads every list file.
inline constexpr char PgmProgramName[] = "ZENTA";
inline constexpr char PgmProgramVersion[] = "V8.34A";

void listSetPlain(bool bVal);
void listSetMonochrome(bool bVal);
void listSetHidden(bool bVal);
void listSetNoPrompt(bool bVal);
bool listGetNoPrompt();

int listPutLine(const std::string& s);
int listPutCons(const std::string& s);
void listPutS(const std::string& s);
void listPutSN(const std::string& s);
void listPutA(const std::string& s);
void listPutAN(const std::string& s);
void listFlush();
void listSetAttr(int iattr);
int listPutWarn(int iseverity, bool bEOW, const std::string& s);
int listPutWarnD(const std::string& s, xrayc::DbgSeverity iSeverity);
int listPutLineStamped(const std::string& s, bool bIsolated);
int listWrite(const std::string& s, bool bStamp, bool bPre);
void listEnterToContinue(bool bWritePrompt);
// Opens a list file, closing the one before; a failure of that one not yet reported is raised
// first (see listCheckWritten).
void listOpen(const std::string& name, const std::string& dflt, bool bForceNew);
int listClose();
// The first write, flush or close of a list file that failed is kept (the file is closed then,
// and later lines reach the console only); this flushes the open list file and raises the kept
// failure once, naming the file and the system's reason. The command step calls it after each
// command, so that a listing that was not written fails its command.
void listCheckWritten();
// 0 while the list file has been written so far (its lines are flushed to tell), else the kept
// failure's system error number, with the reason in *why naming the file: the check of every
// result file's commit (xrayc::filSetCommitCheck), so that a command whose listing failed puts no
// result in place.
int listWriteFailure(std::string* why);
void listWriteDiagnosticLog(bool bCommandMode, bool bNoPrompt, bool bBatch, int iErrCode,
                            const std::string& sDiag, bool bPreBlank);

// Hooks registered at start-up by the program's entry (shell/zenta.cpp) for the layers above
// the console: the source of the stored command line written under the identity of every list
// file (the shell's pgmGetCommandLine), and the sender that forwards each warning to the
// progress link (priority 1 to 3, the text, and whether an end-of-warning follows). Without them
// list files carry no command line and warnings go nowhere but the screen and the list file.
using PFLISTCMDLINE = std::string (*)();
using PFLISTWARNSEND = void (*)(int iPriority, const std::string& s, bool bEOW);
void listSetCommandLineSource(PFLISTCMDLINE pf);
void listSetWarningSender(PFLISTWARNSEND pf);
