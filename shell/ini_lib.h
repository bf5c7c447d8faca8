// The configuration file: the command pool saved as text, one "[serial]" section per saved
// command and one "serial=value" line per saved argument, and read back into the pool.
#pragma once

#include <string>

// Saves every command of the pool that has a serial, preamble commands first. The file is
// written beside the target under a temporary name and then renamed over it, so that a
// failed save leaves the previous file as it was; failures raise. A pipe or a device in the
// target's place is refused, neither written nor replaced.
void iniWrite(const std::string& file, const std::string& dflt);
// Sets pool values from the file. Unknown sections and items are ignored; a value that its
// argument refuses stops the reading with that argument's error, earlier values staying set.
void iniRead(const std::string& file, const std::string& dflt);

// "[name]" after optional blanks and tabs, at least one character between the brackets; the
// name has its blanks trimmed (unless it is nothing but blanks).
bool iniIsSection(const std::string& line, std::string* s);
// "name=value" with the name's first character before the "="; the name loses trailing
// blanks, the value blanks at both ends (unless it is nothing but blanks).
bool iniIsItem(const std::string& line, std::string* name, std::string* value);
