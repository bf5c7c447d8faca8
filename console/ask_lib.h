// Console prompts for a yes/no answer, a text, a real and an integer. An empty (or blank)
// answer, and the end of standard input, keep the default; an unreadable answer is asked
// again.
#pragma once

#include <string>

bool yask(const std::string& prompt, bool dflt);
std::string sask(const std::string& prompt, const std::string& dflt);
double ask(const std::string& prompt, const double& dflt);
int iask(const std::string& prompt, int dflt);
