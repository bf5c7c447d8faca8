// Run-wide settings fixed at start-up (thread counts, batch flag, the command line as typed),
// the full-screen menus drawn from 79-column text templates, and the command written back as
// command-file lines so that every listing shows how to repeat a run. The settings are one
// record in shell/pgm_lib.cpp, written only by the setters below.
#pragma once

#include <string>

#include "shell/cmdpool.h"

// Thread counts. The computing threads include the main thread; without a set count (-9999)
// the machine's logical processors are used, unbounded; a set count is held to 1..128 when
// read.
void pgmSetNThreads(int n);
int pgmGetNThreads();
int pgmGetMaxThreads();
// Frame read-ahead threads, held to 0..1.
void pgmSetIOThreads(int n);
int pgmGetIOThreads();

void pgmSetBatchMode(bool b);
bool pgmGetBatchMode();

void pgmSetCommandLine(const std::string& s);
std::string pgmGetCommandLine();

// Writes the text, a blank and "mm/dd/yyyy hh:mm:ss" as one line through the writer; with
// bIsolated an empty line before and after.
void pgmPutLineStamped(const std::string& s, PCMD_PUTLINEFUNC putline, bool bIsolated);

// Menus. In a template "[x]" is the hot key of the arguments with menu letter x on the menu
// being drawn, each followed by a label and a "~" field that shows its value; "|x|" is an
// action key and its label, and so is "[x]" when x is one of the action keys given; runs of
// "_" are rules.
void pgmDrawMenu(const std::string& title, const std::string& menu, const CmdCommand* cmd,
                 int iMenu, const std::string& actions = "");
// Draws the item that begins at istart; the start of the next item, or -1 at the end of the
// template or at an item that does not fit the grammar.
int pgmDrawMenuItem(const std::string& menu, const CmdCommand* cmd, int iMenu, int istart,
                    const std::string& actions = "");
void pgmDrawColorizedItem(const std::string& key, const std::string& label,
                          const std::string& value);
void pgmDrawHoriz();
// The menu dialogue: draws the menu, reads one key line from standard input, toggles a lone
// switch or prompts for the arguments of a hot key, and returns the first action key typed
// (as typed). At the end of standard input it returns "Q" when that is an action key, else the
// first action key.
char pgmGetMenuCommand(const std::string& menu, CmdCommand* cmd, int iMenu,
                       const std::string& actions, const std::string& title);

// Writes the command with every argument value to the list file as command-file lines
// wrapped with " &" within the width; switches that are off are left out.
void pgmCmdScript(const CmdCommand& cmd, int width);
