/*
 * Reads settings and the user's name and home directory from the environment. Variable lookups go
 * through envGet, which prefers the name exactly as given; envGetAsChar follows the chain of
 * values from there, and envGetAsInt parses what the chain ends in. Nothing is cached, so each
 * call reads the environment afresh.
 */
#include "xrayc/env_lib.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace xrayc {

namespace {

// Longest chain of variables followed; real chains are a few links long.
constexpr int kMaxChain = 64;

int envGet(const std::string& sName, std::string* sValue) {
    const char* v = std::getenv(sName.c_str());
    if (v == nullptr && sName.find('$') != std::string::npos) {
        std::string alt = sName;
        std::replace(alt.begin(), alt.end(), '$', '_');
        v = std::getenv(alt.c_str());
    }
    if (v == nullptr) {
        sValue->clear();
        return -1;
    }
    *sValue = v;
    return 0;
}

}  // namespace

bool envIsDefined(const std::string& sName) {
    std::string v;
    return envGet(sName, &v) == 0;
}

int envGetAsChar(const std::string& sName, std::string* psValue, bool bNoRecurs) {
    psValue->clear();
    std::string value;
    if (envGet(sName, &value) != 0) return -1;
    if (!bNoRecurs) {
        // A chain that returns to a name already seen (A -> B -> A) would never end.
        std::vector<std::string> seen{sName};
        std::string next;
        // With A=B and B=5, value goes from B to 5 and stops there if no variable is called 5. A
        // chain longer than kMaxChain also returns ENV_CHAIN_CYCLE, with *psValue left empty.
        while (envGet(value, &next) == 0) {
            if (std::find(seen.begin(), seen.end(), value) != seen.end() ||
                static_cast<int>(seen.size()) > kMaxChain)
                return ENV_CHAIN_CYCLE;
            seen.push_back(value);
            value.swap(next);
        }
    }
    *psValue = std::move(value);
    return 0;
}

int envGetAsInt(const std::string& sName, int* piValue, bool bNoRecurs) {
    *piValue = 0;
    std::string text;
    const int rc = envGetAsChar(sName, &text, bNoRecurs);
    if (rc != 0) return rc;
    std::istringstream in(text);
    int v = 0;
    // Trailing text is ignored: 12abc gives 12, while abc or a number too big for an int returns 1
    // and leaves *piValue at 0.
    if (!(in >> v)) return 1;
    *piValue = v;
    return 0;
}

std::string& usrGetUserName(std::string* s) {
    const char* v = std::getenv("LOGNAME");
    *s = v ? v : "?";
    return *s;
}

std::string& usrGetUserHomePath(std::string* s) {
    const char* v = std::getenv("HOME");
    if (v != nullptr) {
        *s = v;
    } else {
        // Without HOME the account's home directory is the best guess.
        s->clear();
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* res = nullptr;
        // getpwuid_r also returns 0 when the account has no entry, with res null.
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_dir)
            *s = pw.pw_dir;
    }
    // An empty path stays empty, since a lone slash would name the root directory.
    if (!s->empty() && s->back() != '/') *s += '/';
    return *s;
}

}  // namespace xrayc
