// The process-wide debug stream: a message is composed with stream insertions into dbgStream()
// and handed, whole, to one replaceable output function by endd or flushd.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace xrayc {

enum DbgSeverity { DBG_NONE = 0, DBG_INFORMATIONAL = 1, DBG_WARNING = 2, DBG_FATAL = 3 };

typedef int (*PFDBGOUT)(const std::string& text, DbgSeverity severity);
typedef int (*PFDBGOUT_OLD)(const std::string& text);

// The calling thread's message buffer. Each thread composes into its own, so messages of
// different threads never mix: a message reaches the output function whole, in one call.
std::ostringstream& dbgStream();

std::ostream& endd(std::ostream& os);
std::ostream& flushd(std::ostream& os);

std::ostream& severityNone(std::ostream& os);
std::ostream& severityInfo(std::ostream& os);
std::ostream& severityWarn(std::ostream& os);
std::ostream& severityFatal(std::ostream& os);

void dbgSetDefaultSeverity(DbgSeverity sev);
PFDBGOUT dbgSetOut(PFDBGOUT pf, bool bAddsNewline);
PFDBGOUT dbgSetOut(PFDBGOUT_OLD pf, bool bAddsNewline);

void dbgInit(const std::string& sName);
int dbgGetLevel();
void dbgSetLevel(int iLevel);

void dbgDumpLeaksInit();
void dbgDumpLeaks();

}  // namespace xrayc
