// Helpers the command handlers' tests share: text search and the argument pool's values.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reflections/rf_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"

inline bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Every argument of every pool entry, "COMMAND $1" -> its value as text.
inline std::map<std::string, std::string> poolValues() {
    std::map<std::string, std::string> m;
    for (const auto& c : zentPool())
        for (const auto& kv : c->m_arg)
            m[c->m_noabr + " " + kv.first] = c->getArgAsString(kv.first, false);
    return m;
}

inline std::string value(const std::string& cmd, const std::string& arg) {
    return zentPoolFindCmd(cmd)->getArgAsString(arg, false);
}

inline void setValue(const std::string& cmd, const std::string& arg, const std::string& v) {
    zentPoolFindCmd(cmd)->setArgFromString(arg, v, false);
}

typedef int (*CmdTestHandler)(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);

// One command line through the reader and the handler of pool entry name, as the command step
// runs it; the typed command is left in typed.
inline int runCommandLine(const std::string& line, bool bScript, const std::string& name,
                          CmdTestHandler handler, CmdCommand* typed) {
    trovPushInternal(line);
    std::string err;
    CmdCommand* poolCmd = nullptr;
    typed->clear();
    EXPECT_EQ(trov(zentPool(), typed, &poolCmd, &err), 0) << line << ": " << err;
    EXPECT_EQ(poolCmd, zentPoolFindCmd(name));
    return handler(bScript, *typed, poolCmd);
}

// The error text what raises, with its code in *code, or "<none>".
inline std::string errorOf(const std::function<void()>& what, int* code) {
    try {
        what();
    } catch (const xrayc::XCErr& e) {
        *code = e.get();
        return e.what();
    }
    return "<none>";
}

// The iPkSum of every record of a reflection file in file order; {-1} when it cannot be opened.
inline std::vector<int> idsIn(const std::string& name) {
    std::vector<int> ids;
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    if (!fp) return {-1};
    RfReflection r;
    while (rfReadLine(fp, &r) == 0) ids.push_back(r.iPkSum);
    rfClose(fp);
    return ids;
}

// Every regular file of the working directory but the skipped ones, name -> contents: two
// snapshots compare whole files byte for byte and show any file made or left behind.
inline std::map<std::string, std::string> filesHere(const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        m[name] = s.str();
    }
    return m;
}

// A path of n characters ending in tail, through folders of 200-character names (a name takes
// at most 255), which are made.
inline std::string longPath(size_t n, const std::string& tail) {
    std::string dir;
    while (n - dir.size() > 250) dir += std::string(200, 'd') + "/";
    std::filesystem::create_directories(dir);
    return dir + std::string(n - dir.size() - tail.size(), 'f') + tail;
}

// The line "SERIAL=..." of a configuration file's text, or "".
inline std::string iniLine(const std::string& ini, const std::string& serial) {
    const size_t at = ini.find("\n" + serial + "=");
    if (at == std::string::npos) return "";
    return ini.substr(at + 1, ini.find('\n', at + 1) - at - 1);
}
