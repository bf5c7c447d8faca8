// The program entry's run settings (ZentaRun, held in shell/zentaent.cpp), set once at
// start-up from the command line and read by the command loop, and the start-up and rundown
// steps that main strings together: the switches, the command file given on the command line,
// choosing and reading the configuration file, and the final save of the command pool.
#pragma once

#include <string>

#include "shell/cmdpool.h"

struct ZentaRun {
    std::string m_sCmdLine;
    std::string m_sConfig = "zenta.ini";                   // "/C"
    std::string m_sFallback = "ZENT$SYSTEM:zentadef.ini";  // "/D"
    std::string m_sFinalFallback = "ZENT$SYSTEM:zentadef.ini";
    int m_iSocket = -1;  // "/SO": the client link's port; -1 = no link
    int m_nIOThreads = 0;
    bool m_bBriefSocket = false;
    bool m_bCommandMode = false;  // a command file was given on the command line
    bool m_bBatchMode = false;    // "/BA", "/NOPROMPT" or a command file
    bool m_bNoPrompt = false;
    bool m_bHidden = false;
    bool m_bNoReload = false;
    bool m_bHasFallback = false;
    bool m_bTrovContinue = false;  // go on in a command file after a failed command
};

// The process's one set of run settings.
ZentaRun& zentaRun();

// The CONFIGURE pool entry, whose "$1" names the current configuration file; raises when
// the pool has none.
CmdCommand* zentaConfigureEntry();

// Raises, naming it, for the first switch typed that is none of the program's, a second command
// file, an integer switch ("/PR", "/SO", "/TH") whose value is no integer, or "/C" or "/D"
// without a file name.
void zentaCheckSwitches();
// "/PR", "/SO" and "/BR": what must be known before the client link starts; every switch is
// checked first (zentaCheckSwitches).
void zentaApplyLinkSwitches();
// The switches after the client link's start, in order, and the command file given on the
// command line (pushed on the reader as "@name", the name quoted when it holds more than
// letters, digits and "_.$:"); raises when that file does not exist.
void zentaApplyConsoleSwitches();

// The configuration file to read: "/C" unless "/NOREL" or it is missing, else the "/D"
// fallback, else the site's; empty for none. Under "/NOPROMPT" a missing "/C" file raises.
// pbFallback tells whether a fallback was chosen.
std::string zentaChooseConfig(bool* pbFallback);
// Chooses and reads the configuration and makes it the current configuration file. A
// fallback is only a starting point: saves go to the "/C" name, as they do when no file is
// found.
void zentaReadConfig();

// The global worker pool for the run-wide computing and frame-reading threads, the main
// thread included; without one (a single thread, or the pool cannot be made) the run is
// single-threaded.
void zentaCreateWorkerPool();

// The save at the end of the run. A scripted run saves to the current configuration file
// after a clean last step (status 0 or -1), unless that file is read-only, and reports a
// failed write; an interactive run asks where to save.
void zentaFinalSave(int status);
