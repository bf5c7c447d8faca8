// The refinement's listing caught in memory: lines as they are, warnings as "W<level><end>:text".
#pragma once

#include <string>
#include <vector>

namespace testutil {

inline std::vector<std::string> gOut;

inline int putLine(const std::string& s) {
    gOut.push_back(s);
    return 0;
}
inline int putWarn(int level, bool end, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + (end ? "1" : "0") + ":" + s);
    return 0;
}

}  // namespace testutil
