// The names fnmUniq gives next, for tests that plant files or links where a temporary will be
// made: the counter's digits as it shows them, counted on from now.
#pragma once

#include <string>
#include <vector>

#include "xrayc/fnm_lib.h"

namespace testutil {

// The next n names from base, typed like type ("._rb", ".dat"): base, the digits, ".tmp", type.
inline std::vector<std::string> nextUniqNames(const std::string& base, const std::string& type,
                                              int n) {
    std::string probe;
    xrayc::fnmUniq("probe", &probe);
    const std::string digits = probe.substr(5, probe.size() - 5 - 4);  // "probe" ... ".tmp"
    long long modulus = 1;
    for (size_t i = 0; i < digits.size(); ++i) modulus *= 10;
    std::vector<std::string> names;
    for (int k = 1; k <= n; ++k) {
        std::string d = std::to_string((std::stoll(digits) + k) % modulus);
        d.insert(0, digits.size() - d.size(), '0');
        names.push_back(base + d + ".tmp" + type);
    }
    return names;
}

}  // namespace testutil
