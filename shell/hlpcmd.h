// HELP: help topics listed in an index file, each kept in a text file of its own, shown on
// the console by one pager with paging, jumping and searching. The index and the topic files
// are found through ZENT$SYSTEM, else KUVO$SYSTEM. Its one state, the last search text, is a
// record in shell/hlpcmd.cpp written only by the pager.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/cmdpool.h"

// Whole names, case ignored.
struct ciLessThan {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Topic name -> topic file name, and topic number (from 1) -> topic name.
typedef std::map<std::string, std::string, ciLessThan> HlpTopicFiles;
typedef std::map<int, std::string> HlpTopicNumbers;

// 0 after showing the topic typed after HELP, -7777 after leaving the index.
int hlpCmd(bool bScript, const CmdCommand& cmd, CmdCommand* poolCmd);
// 0 with a topic chosen, -1 when the user quits.
int displayIndex(const HlpTopicNumbers& index, std::string* topic);
void displayTopic(const HlpTopicFiles& topics, const std::string& topic,
                  const std::string& helpdir);
// Shows the lines a page at a time and returns the user's last answer. Without a person to
// answer (no-prompt mode, or standard input at its end) it shows every line once and
// answers "Q".
std::string pagedDisplay(const std::vector<std::string>& lines, bool bIndex);
