// Helpers the command handlers' tests share: text search and the argument pool's values.
#pragma once

#include <map>
#include <string>

#include "shell/zentpool.h"

inline bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Every argument of every pool entry, "COMMAND $1" -> its value as text.
inline std::map<std::string, std::string> poolValues() {
    std::map<std::string, std::string> m;
    for (const CmdCommand* c : zentPool())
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
