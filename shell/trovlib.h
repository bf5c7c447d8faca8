// The command reader: logical command lines from pushed internal lines, nested command files
// and the console, parsed into a verb with qualifiers, switches and positional parameters
// and checked against the command pool. Its state (the reading stack, pushed lines, prompt,
// last line) is one record in shell/trovlib.cpp, written only there.
#pragma once

#include <string>
#include <vector>

#include "shell/cmdpool.h"

enum TrovWhat {
    trovVERB = 0,
    trovLINE = 1,
    trovREST = 2,
    trovRECONSTRUCTED_LINE = 3,
    trovRECONSTRUCTED_REST = 4
};

// Reading physical and logical lines.
void trovSetPrompt(const std::string& prompt);
void trovSetBatchMode();
void trovPushInternal(const std::string& line);
bool trovPopInternal(std::string* line);
void trovResetInternal();
bool trovIsInScript();
std::string trovCurrentScriptNameAndLine();
int trovGetLine(std::string* line);
int trovReadCmdFile(std::string* line);
void trovOpenCmdFile(const std::string& file, const std::string& dflt);
void trovCloseCmdFile();
void trovResetCmdStack();

// Parsing. The pool is the ordered list of commands in which verbs and qualifiers are looked
// up (the program passes its one command pool).
int trov(const CmdPool& pool, CmdCommand* command, CmdCommand** poolCmd,
         std::string* sErr = nullptr);
int trovGetCommand(const CmdPool& pool, CmdCommand* command, CmdCommand** poolCmd);
int trovParse(CmdCommand* command);
int trovGetToken(const std::string& line, int ipos, std::string* token, char* delim);
void trovGetValue(TrovWhat eWhat, std::string* s);
std::string trovSwitchChar();
[[noreturn]] void trovThrowSyntax(int line, const std::string& sErr, const std::string& sCmd,
                                  int ipos);
