#include "console/ask_lib.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "xrayc/sig_lib.h"
#include "xrayc/str_lib.h"

namespace {

constexpr size_t kLineMax = 1023;

// One answer line without its line end; at the end of input an empty line. Characters past
// kLineMax are read and discarded, so a long answer never leaves the rest of its line to
// the next prompt.
std::string readAnswer() {
    std::string line;
    const xrayc::SigAwaitingInput waiting("at a question");
    int c;
    while ((c = std::getc(stdin)) != EOF && c != '\n')
        if (line.size() < kLineMax) line.push_back(static_cast<char>(c));
    return line;
}

bool isBlank(const std::string& s) {
    return s.find_first_not_of(" \t") == std::string::npos;
}

// Written whole: an echoed answer may hold a NUL byte.
void put(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Reads the whole text as a finite real; false when anything is left over, a NUL byte and what
// follows it included, or the value is not finite or out of a double's range.
bool wholeReal(const std::string& s, double* v) {
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    *v = std::strtod(p, &end);
    return end != p && end == p + s.size() && errno != ERANGE && std::isfinite(*v);
}

// An integer written in decimal, or in hexadecimal after "0x", with nothing else on the line
// and a value that fits an int.
bool wholeInt(const std::string& line, int* v) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    std::string text = line.substr(first);
    if (text.find(' ') != std::string::npos) return false;
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text = text.substr(2);
    }
    return xrayc::strToIChecked(text, v, base) == 0;
}

}  // namespace

bool yask(const std::string& prompt, bool dflt) {
    const std::string text = prompt + "(Y/N)" + " [" + (dflt ? "Y" : "N") + "] ";
    for (;;) {
        put(text);
        const std::string line = readAnswer();
        if (isBlank(line)) return dflt;
        const size_t a = line.find_first_not_of(" \t");
        const size_t b = line.find_last_not_of(" \t");
        if (a == b) {
            const char c = line[a];
            if (c == 'y' || c == 'Y') return true;
            if (c == 'n' || c == 'N') return false;
        }
        put("\nPlease enter Y or N (case insensitive)...\n");
    }
}

std::string sask(const std::string& prompt, const std::string& dflt) {
    put(prompt + " [" + dflt + "] ");
    const std::string line = readAnswer();
    return isBlank(line) ? dflt : line;
}

double ask(const std::string& prompt, const double& dflt) {
    std::ostringstream os;
    os << std::showpoint << dflt;
    const std::string text = prompt + " [" + os.str() + "] ";
    for (;;) {
        put(text);
        const std::string line = readAnswer();
        if (isBlank(line)) return dflt;
        double v = 0.0;
        if (wholeReal(line, &v)) return v;
        put("\nCan't interpret \"" + line + "\" as real. Please re-enter...\n");
    }
}

int iask(const std::string& prompt, int dflt) {
    const std::string text = prompt + " [" + std::to_string(dflt) + "] ";
    for (;;) {
        put(text);
        const std::string line = readAnswer();
        if (isBlank(line)) return dflt;
        int v = 0;
        if (wholeInt(line, &v)) return v;
        double d = 0.0;
        if (wholeReal(line, &d) && d >= -2147483648.0 && d <= 2147483647.0)
            return static_cast<int>(std::nearbyint(d));  // halves go to the even neighbour
        put("\nCan't interpret \"" + line + "\" as integer. Please re-enter...\n");
    }
}
