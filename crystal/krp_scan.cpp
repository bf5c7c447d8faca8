// Reading a card's line and its numbers: the checked line reader, the scan of a card's
// free-format fields against their ranges, the check of an orientation matrix and the small
// text helpers the reader and the writer share.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "crystal/krp_internal.h"
#include "xrayc/mth_lib.h"
#include "xrayc/str_lib.h"

namespace krp_detail {

std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// An error of the system, with its number as the code.
KRPErr sysErr(int err, int line, const std::string& name, const std::string& tail) {
    return KRPErr(0, err, line, std::string(std::strerror(err)) + ": " + name + tail);
}

// The next line of a parameter file into line (kLineRoom bytes), counted in w for the errors;
// 0, or -1 at the end of the file. A line holding a NUL byte, or too long, is refused.
int nextLine(xrayc::XCFile& f, char* line, Where& w) {
    int n = 0;
    const int st = f.getlineDi(line, kLineRoom, &n);
    if (st == EOVERFLOW) {
        ++w.line;
        throw KRPErrLongLine(__LINE__, w);
    }
    // A failing read is the system's error at the line it stopped on: taken as the end of the
    // file, it would be blamed on a card missing or cut short.
    if (st > 0) throw sysErr(st, __LINE__, w.file, ", line " + std::to_string(w.line + 1));
    if (st != 0) return st;
    ++w.line;
    if (const int pos = xrayc::strFindNul(line, static_cast<size_t>(n)); pos >= 0)
        throw KRPErrNul(__LINE__, w, pos + 1);
    return 0;
}

// The range errors keep their texts; the value and its place follow.
std::string placeOf(const Where& w, int item, const Field& f, long long v) {
    return " (" + w.file + ", line " + std::to_string(w.line) + ", item " + std::to_string(item) +
           " (" + f.name + ") = " + std::to_string(v) + ")";
}

// Refuses an orientation matrix (element (r, c) at r + 3c) whose determinant is not finite or
// vanishes against the product of its rows' lengths: the rows of any cell are far from
// dependent, and a matrix of dependent rows makes every later inversion fail. w: the card
// that completed it.
void checkOrientation(const float* ort, const Where& w) {
    double a[9];
    std::copy(ort, ort + 9, a);
    double lengths = 1.0;
    for (int r = 0; r < 3; ++r) lengths *= std::hypot(a[r], a[r + 3], a[r + 6]);
    const double det = xrayc::mthMat3x3Determ(a);
    if (!(std::isfinite(det) && std::fabs(det) > 1e-6 * lengths)) throw KRPErrSingular(__LINE__, w);
}

bool Scan::real(float* v, const Field& f) {
    skip();
    ++m_item;
    char* e = nullptr;
    const double d = std::strtod(m_p, &e);
    if (e == m_p) return false;
    const std::string text = token(e);
    if (!ends(e) || text.find_first_of("xX") != std::string::npos) bad(f, text, "is not a number");
    if (std::isnan(d) || (std::isinf(d) && text.find_first_of("nN") != std::string::npos))
        bad(f, text, "is not finite");
    if (!(std::fabs(d) <= kAnyReal)) bad(f, text, "does not fit a single-precision real");
    const float r = static_cast<float>(d);
    if (!f.holds(r)) bad(f, text, "is outside " + f.range());
    m_p = e;
    *v = r;
    return true;
}

bool Scan::integer(int* v, const Field& f) {
    skip();
    ++m_item;
    char* e = nullptr;
    errno = 0;
    const long long l = std::strtoll(m_p, &e, 10);
    if (e == m_p) {
        // a number all the same ("nan", ".5"), but not an integer
        char* de = nullptr;
        std::strtod(m_p, &de);
        if (de != m_p) bad(f, token(de), "is not an integer");
        return false;
    }
    const std::string text = token(e);
    if (!ends(e)) bad(f, text, "is not an integer");
    if (errno == ERANGE || l < std::numeric_limits<int>::min() ||
        l > std::numeric_limits<int>::max())
        bad(f, text, "does not fit an integer");
    if (!f.holds(static_cast<double>(l))) bad(f, text, "is outside " + f.range());
    m_p = e;
    *v = static_cast<int>(l);
    return true;
}

bool Scan::word(std::string* w, size_t maxlen) {
    skip();
    ++m_item;
    if (*m_p == '\0') return false;
    const char* s = m_p;
    while (*m_p && !std::isspace(static_cast<unsigned char>(*m_p)) &&
           static_cast<size_t>(m_p - s) < maxlen)
        ++m_p;
    w->assign(s, m_p);
    return true;
}

void Scan::bad(const Field& f, const std::string& text, const std::string& why) const {
    static const Where none;
    throw KRPErrValue(__LINE__, m_where ? *m_where : none, m_item, f, text, why);
}

std::string fromColumn(const char* line, size_t col) {
    const size_t len = std::strlen(line);
    return col < len ? std::string(line + col) : std::string();
}

std::string stripTrailing(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    return s.substr(0, n);
}

// Frame sizes of the ADPAR card.
bool goodFrameSize(int v) {
    return v >= 512 && v <= kFrameMax && v % 512 == 0;
}

}  // namespace krp_detail
