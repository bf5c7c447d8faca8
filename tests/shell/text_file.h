// Whole files as text, for tests that write and compare files byte for byte, and the values
// of configuration files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// The value of "ITEM=value" in one section of a configuration file, "" when the file, the
// section or the line is missing.
inline std::string iniValue(const std::filesystem::path& p, const std::string& section,
                            const std::string& item) {
    std::istringstream in(readFile(p));
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') inSection = line == "[" + section + "]";
        if (inSection && line.rfind(item + "=", 0) == 0) return line.substr(item.size() + 1);
    }
    return "";
}
