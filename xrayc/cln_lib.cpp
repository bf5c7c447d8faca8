// The command line: stored once by clnParseAndStore, read by switch name or position. The
// module's state is one record, s_cln, which clnParseAndStore makes afresh.
#include "xrayc/cln_lib.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "xrayc/env_lib.h"
#include "xrayc/str_lib.h"

namespace xrayc {

namespace {

struct ClnState {
    std::string mCommandLine;        // the program's name and every argument, blank-separated
    std::vector<std::string> mPars;  // the program's name, then the arguments that are no switch
    std::vector<std::string> mArgs;  // the switches typed, each with "/" for its character
    std::vector<std::string> mVals;  // their values
    std::vector<bool> mGiven;        // whether each was typed with "=" or ":", empty or not
    std::string switchChar;          // the switch character once read, under switchLock()
};

ClnState s_cln;

// Of s_cln.switchChar, which any thread may ask for; made on first use, outside the record.
std::mutex& switchLock() {
    static std::mutex mutex;
    return mutex;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isHexDigit(char c) {
    c = upper(c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

std::string trimBlanks(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Whether a switch asked for with the letters asked (its switch character left off) is the
// stored one: the typed name begins with them, in any case.
bool names(const std::string& asked, const std::string& stored) {
    return stored.size() >= asked.size() &&
           strCompare(stored, asked, true, static_cast<int>(asked.size())) == 0;
}

// Whether an argument that begins with the switch character is a file name all the same: one
// whose name part (before its value's "=" or ":") holds a "/" or a "." after that character,
// which no switch does. "/proc/self/cwd/run.tvk" would otherwise be "/PR", and "/root/x" "/R".
bool isFileName(const std::string& arg) {
    const size_t end = arg.find_first_of("=:", 1);
    const size_t mark = arg.find_first_of("/.", 1);
    return mark != std::string::npos && (end == std::string::npos || mark < end);
}

// The command line argv into st.
void parseInto(ClnState& st, int argc, char** argv) {
    if (argv == nullptr || argc < 1 || argv[0] == nullptr) return;

    std::string prog = argv[0];
    std::replace(prog.begin(), prog.end(), '-', '_');
    const size_t slash = prog.rfind('/');
    if (slash != std::string::npos) prog.erase(0, slash + 1);
    st.mPars.push_back(prog);
    st.mCommandLine = prog;

    const std::string sw = clnSwitchChar();
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string arg = argv[i];
        st.mCommandLine += ' ';
        st.mCommandLine += arg;
        if (sw.empty() || arg.empty() || arg[0] != sw[0] || isFileName(arg)) {
            st.mPars.push_back(arg);
            continue;
        }
        std::string name = "/" + arg.substr(1);
        std::string value;
        const size_t sep = name.find_first_of("=:", 1);
        if (sep != std::string::npos) {
            value = name.substr(sep + 1);
            name.erase(sep);
        }
        st.mArgs.push_back(std::move(name));
        st.mVals.push_back(std::move(value));
        st.mGiven.push_back(sep != std::string::npos);
    }
}

}  // namespace

std::string clnSwitchChar() {
    std::lock_guard<std::mutex> lock(switchLock());
    std::string& kept = s_cln.switchChar;
    if (!kept.empty()) return kept;
    std::string value;
    const int rc = envGetAsChar("KUVO$SWCHAR", &value, false);
    // an undefined variable, or one whose chain of names never ends, leaves the default
    const std::string sw = rc == 0 ? value.substr(0, 1) : std::string("/");
    if (!sw.empty()) kept = sw;
    return sw;
}

void clnParseAndStore(int argc, char** argv) {
    ClnState st;
    parseInto(st, argc, argv);
    std::lock_guard<std::mutex> lock(switchLock());
    // a fresh record, but the switch character read from the environment stays for the process
    st.switchChar = s_cln.switchChar;
    s_cln = std::move(st);
}

bool clnGetArgAsChar(const std::string& sName, std::string* sVal) {
    sVal->clear();
    if (strCompare(sName, "$LINE", true, INT_MAX) == 0) {
        *sVal = s_cln.mCommandLine;
        return true;
    }
    if (sName.size() == 2 && sName[0] == '$') {
        if (!isHexDigit(sName[1])) return false;
        int pos = 0;
        strToI(sName.substr(1), &pos, 16);
        if (pos >= static_cast<int>(s_cln.mPars.size())) return false;
        *sVal = s_cln.mPars[pos];
        return true;
    }
    const std::string sw = clnSwitchChar();
    if (sName.empty() ||
        !(sName[0] == '/' || sName[0] == '-' || (!sw.empty() && sName[0] == sw[0])))
        return false;
    const std::string asked = sName.substr(1);
    for (size_t k = 0; k < s_cln.mArgs.size(); ++k) {
        if (names(asked, s_cln.mArgs[k].substr(1))) {
            *sVal = s_cln.mVals[k];
            return true;
        }
    }
    return false;
}

bool clnGetArgAsInt(const std::string& sName, int* iVal) {
    *iVal = 0;
    std::string text;
    if (!clnGetArgAsChar(sName, &text)) return false;
    int v = 0;
    if (strToIChecked(text, &v, 10) == 0) *iVal = v;
    return true;
}

bool clnGetArgAsInt(const std::string& sName, int* iVal, bool* pbValid) {
    *iVal = 0;
    *pbValid = true;
    std::string text;
    if (!clnGetArgAsChar(sName, &text)) return false;
    text = trimBlanks(text);
    if (text.empty()) return true;
    int v = 0;
    // the whole value: "4 x" is no more a number than "4x"
    *pbValid = text.find(' ') == std::string::npos && strToIChecked(text, &v, 10) == 0;
    if (*pbValid) *iVal = v;
    return true;
}

std::string clnUnknownSwitch(const std::vector<std::string>& known) {
    for (const std::string& typed : s_cln.mArgs) {
        const std::string stored = typed.substr(1);
        bool found = false;
        for (const std::string& k : known)
            found = found || (!k.empty() && names(k.substr(1), stored));
        if (!found) return clnSwitchChar() + stored;
    }
    return std::string();
}

std::string clnSwitchWithValue(const std::vector<std::string>& valueless) {
    for (size_t k = 0; k < s_cln.mArgs.size(); ++k) {
        if (!s_cln.mGiven[k]) continue;
        const std::string stored = s_cln.mArgs[k].substr(1);
        for (const std::string& v : valueless)
            if (!v.empty() && names(v.substr(1), stored)) return clnSwitchChar() + stored;
    }
    return std::string();
}

bool clnGetArgAsReal(const std::string& sName, double* dVal) {
    *dVal = 0.0;
    std::string text;
    if (!clnGetArgAsChar(sName, &text)) return false;
    text = trimBlanks(text);
    if (text.empty()) return true;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && std::isfinite(v)) *dVal = v;
    return true;
}

}  // namespace xrayc
