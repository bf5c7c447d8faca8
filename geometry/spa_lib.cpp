// The spatial tables; the module's state (the current tables) is SpaState s_spa below.
#include "geometry/spa_lib.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/mth_interp.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "SPA";
const int FacilityNumber = 2021;
const int DbgLevel = 10;

// Base of the module's errors. It fixes the facility name, facility number and debug level, so a
// derived class supplies only its error code, the source line of the throw and the text. The codes
// differ between the classes below; a new class needs one that is still free.
class SpaErr : public xrayc::XCErr {
  public:
    SpaErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class SpaErrInputOpen : public SpaErr {
  public:
    SpaErrInputOpen(int line, const std::string& name) : SpaErr(1, line, "Can't open input file ") {
        appMessage(name);
    }
};

class SpaErrArraySize : public SpaErr {
  public:
    explicit SpaErrArraySize(int line)
        : SpaErr(3, line, "Attempt to load wrong-sized spatial table") {}
};

class SpaErrUserArraySize : public SpaErr {
  public:
    explicit SpaErrUserArraySize(int line) : SpaErr(4, line, "Array too small for spatial table") {}
};

class SpaErrBadTile : public SpaErr {
  public:
    explicit SpaErrBadTile(int line)
        : SpaErr(5, line, "Attempt to load spatial tables for non-existent detector tile") {}
};

// Raised for a first line that lacks the !INDEX key and also for a file that yields no first line,
// since readIndexFile tests both in one condition.
class SpaErrBadIxINDEX : public SpaErr {
  public:
    SpaErrBadIxINDEX(int line, const std::string& name)
        : SpaErr(6, line, "First line in ._ix file doesn't start with !INDEX: ") {
        appMessage(name);
    }
};

class SpaErrEarlyEOF : public SpaErr {
  public:
    SpaErrEarlyEOF(int line, const std::string& name)
        : SpaErr(7, line, "Unexpected end-of-file in ") {
        appMessage(name);
    }
};

class SpaErrSpotRec : public SpaErr {
  public:
    SpaErrSpotRec(int line, const std::string& name)
        : SpaErr(8, line, "Can't parse fiducial spot record in ") {
        appMessage(name);
    }
};

class SpaErrBadNumber : public SpaErr {
  public:
    SpaErrBadNumber(int line, const std::string& where)
        : SpaErr(15, line, "Bad number in ._ix file, ") {
        appMessage(where);
    }
};

class SpaErrNul : public SpaErr {
  public:
    SpaErrNul(int line, const std::string& name, int lineNo, int col)
        : SpaErr(14, line, "NUL byte in ") {
        appMessage(name + " at line " + std::to_string(lineNo) + ", column " + std::to_string(col));
    }
};

class SpaErrLongLine : public SpaErr {
  public:
    SpaErrLongLine(int line, const std::string& name, int lineNo, int most)
        : SpaErr(16, line, "Line longer than " + std::to_string(most) + " characters in ") {
        appMessage(name + " at line " + std::to_string(lineNo));
    }
};

// Thrown by inverseInterpolate when 32 Newton steps have not brought both residuals within
// tolerance.
class SpaErrInversePasses : public SpaErr {
  public:
    explicit SpaErrInversePasses(int line)
        : SpaErr(9, line, "Inversion of correction table did not converge") {}
};

class SpaErrOutputPlotFile : public SpaErr {
  public:
    SpaErrOutputPlotFile(int line, const std::string& name)
        : SpaErr(10, line, "Can't open output spatial table plot file, ") {
        appMessage(name);
    }
};

class SpaErrVersion9Framesize : public SpaErr {
  public:
    SpaErrVersion9Framesize(int line, const std::string& name)
        : SpaErr(11, line, "Bad !FRAMESIZE line in ._ix file, ") {
        appMessage(name);
    }
};

// Covers a zero, negative, infinite or NaN spacing. buildSubtableFromSpots throws it before it
// touches a table or a fiducial.
class SpaErrFiducialSpacing : public SpaErr {
  public:
    explicit SpaErrFiducialSpacing(int line)
        : SpaErr(12, line,
                 "Fiducial spacing is not a positive number of pixels (check the calibration "
                 "distance and the detector's fiducial constants)") {}
};

class SpaErrWritePlotFile : public SpaErr {
  public:
    SpaErrWritePlotFile(int line, const std::string& name)
        : SpaErr(13, line, "Can't write output spatial table plot file, ") {
        appMessage(name);
    }
};

// Largest fiducial grid side accepted from a file; real plates have a few dozen holes.
const int MaxFiducials = 1024;
// Bounds each number of a !FRAMESIZE= line and, with either sign, the x and y of a fiducial
// record.
const int MaxFramePixels = 65536;

std::string nameAndExt(const std::string& name) {
    std::string s;
    xrayc::fnmMask(name, "B.C", &s);
    return s;
}

// Strict decimal integer: an optional sign and digits only.
bool parseInt(const std::string& s, int* val) {
    size_t k = 0;
    // A lone sign leaves k at the end of the string and is refused by the next test, as is an
    // empty string. That also makes s[0] valid in the final cast.
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k == s.size()) return false;
    long long v = 0;
    for (size_t m = k; m < s.size(); ++m) {
        if (s[m] < '0' || s[m] > '9') return false;
        v = v * 10 + (s[m] - '0');
        // Tested after every digit, so v never goes beyond ten times INT_MAX plus 9 and cannot
        // overflow. The limit applies before the sign: -2147483647 is accepted and -2147483648 is
        // refused.
        if (v > INT_MAX) return false;
    }
    *val = static_cast<int>(s[0] == '-' ? -v : v);
    return true;
}

// A number the file may hold, with the range it must lie in. The ranges keep every value
// within the columns the plot files write it back in, and the distance a divisor.
struct SpaNumber {
    const char* name;  // as the errors show it
    double lo, hi;
    bool loOpen = false;  // lo itself is refused

    // A NaN fails both comparisons, so it lies in no range.
    bool holds(double v) const { return (loOpen ? v > lo : v >= lo) && v <= hi; }
    // The range in words for the error text: NumVersion gives "from 0 to 100", while NumDistance,
    // whose lower end is open, gives "above 0 up to 1000".
    std::string range() const {
        return (loOpen ? "above " + xrayc::strFixed(lo, 0, 0) + " up to "
                       : "from " + xrayc::strFixed(lo, 0, 0) + " to ") +
               xrayc::strFixed(hi, 0, 0);
    }
};

const SpaNumber NumVersion{"!VERSION", 0, 100};
const SpaNumber NumDistance{"!DISTANCE(cm)=", 0, 1000, true};
// In the order of the first three tokens of a fiducial record; readIndexFile checks token k
// against entry k.
const SpaNumber NumSpot[3] = {{"x", -MaxFramePixels, MaxFramePixels},
                              {"y", -MaxFramePixels, MaxFramePixels},
                              {"quality", -1e6, 1e6}};

// The whole text, blanks around it aside, as a finite real within the number's range; else
// why it is refused ("1x" is not 1, and "nan", "inf" or 1e400 are no value at all).
std::string checkReal(const std::string& text, const SpaNumber& n, double* val) {
    const char* b = text.data();
    const char* e = b + text.size();
    const bool any = xrayc::strTrimNumber(&b, &e);
    double v = 0.0;
    const auto r = std::from_chars(b, e, v, std::chars_format::general);
    // Each test closes a different gap: from_chars stops quietly at the first character it can't
    // use, so r.ptr must have reached e; it accepts "inf" and "nan", so isfinite is needed; and a
    // value too large for a double comes back as an error in r.ec. *val is written only when all
    // of them pass.
    if (any && r.ec == std::errc() && r.ptr == e && std::isfinite(v) && n.holds(v)) {
        *val = v;
        return std::string();
    }
    // shown as written, its plus sign with it
    const char* shown = b > text.data() && b[-1] == '+' ? b - 1 : b;
    // An empty return means success, so this text must never be empty. The callers put file name
    // and line number in front of it.
    return std::string(n.name) + " \"" + std::string(shown, e) + "\" is not a number " + n.range();
}

// The length test has to come first: std::string(line, n) copies n characters and would read past
// the end of a shorter line.
bool startsNoCase(const char* line, const char* key) {
    const size_t n = std::strlen(key);
    return std::strlen(line) >= n && xrayc::strCompare(std::string(line, n), key, true) == 0;
}

// Up to maxtok tokens separated by runs of blanks, commas and tabs.
int splitRecord(const char* line, std::string* tok, int maxtok) {
    // Returns how many tokens were found and leaves the rest of tok untouched. A run of separators
    // counts as one, so "1,,2" gives two tokens and an empty field can't be expressed. Text after
    // the last wanted token is ignored.
    int n = 0;
    const char* p = line;
    while (*p && n < maxtok) {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        // Separators at the end of the line must not produce an empty last token.
        if (!*p) break;
        const char* q = p;
        while (*q && *q != ' ' && *q != ',' && *q != '\t') ++q;
        tok[n++].assign(p, q);
        p = q;
    }
    return n;
}

// Gives each node its own position as its value, so the table maps a point to itself. With start
// -20 and increment 10, node 2 stands at 0 and holds 0. Start and increment must be set before the
// call.
void identityNodes(SpaLookup* t) {
    for (int j = 0; j < t->nTableY(); ++j)
        for (int i = 0; i < t->nTableX(); ++i) {
            t->m_xLookup.az(i, j) = t->m_tStartX + i * t->m_tIncX;
            t->m_yLookup.az(i, j) = t->m_tStartY + j * t->m_tIncY;
        }
}

const char* plotLimits(int n) {
    struct Lim {
        int from;
        const char* line;
    };
    // Must stay in descending order, because the first entry not above n is taken. A side of 5000
    // passes over 5120 and takes the 4608 entry; anything below 1024 falls through to the last
    // return.
    static const Lim kLims[] = {
        {8192, "!@!L-800,-800,8800,8800"}, {7168, "!@!L-800,-800,8000,8000"},
        {6656, "!@!L-600,-600,7000,7000"}, {6144, "!@!L-600,-600,6600,6600"},
        {5632, "!@!L-600,-600,6000,6000"}, {5120, "!@!L-500,-500,5500,5500"},
        {4608, "!@!L-500,-500,5000,5000"}, {4096, "!@!L-400,-400,4400,4400"},
        {3584, "!@!L-400,-400,4000,4000"}, {3072, "!@!L-300,-300,3200,3200"},
        {2560, "!@!L-200,-200,2800,2800"}, {2048, "!@!L-200,-200,2200,2200"},
        {1536, "!@!L-100,-100,1700,1700"}, {1024, "!@!L-100,-100,1100,1100"},
    };
    for (const auto& l : kLims)
        if (n >= l.from) return l.line;
    return "!@!L-50,-50,550,550";
}

// Writes text lines through one file, remembering the first failure.
class PlotWriter {
  public:
    explicit PlotWriter(xrayc::XCFile& f) : m_f(f) {}
    // Later lines are still attempted after a failure, but only the first non-zero status is kept.
    // printTables can therefore write its whole text without checks and report once at the end.
    void put(const char* s) {
        const int st = m_f.puts(s);
        if (m_status == 0) m_status = st;
    }
    void put(const std::string& s) { put(s.c_str()); }
    int status() const { return m_status; }

  private:
    xrayc::XCFile& m_f;
    int m_status = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// SpaIndexedSpots

SpaIndexedSpots::SpaIndexedSpots()
    : m_floodname("UNKNOWN"),
      m_distance(5.0),
      m_version(6.0),
      m_nSpaFrameYPixels(512),
      m_nSpaFrameXPixels(512),
      m_nytiles(1),
      m_nxtiles(1),
      m_nysubtable(56),
      m_nxsubtable(56) {}

SpaIndexedSpots::SpaIndexedSpots(const SpaIndexedSpots& other) {
    copy(other);
}

SpaIndexedSpots& SpaIndexedSpots::operator=(const SpaIndexedSpots& other) {
    return copy(other);
}

// Copy constructor and assignment both end here, so a member added to the class has to be added to
// this list or both will miss it.
SpaIndexedSpots& SpaIndexedSpots::copy(const SpaIndexedSpots& other) {
    if (this == &other) return *this;
    m_xcentroid.assign(other.m_xcentroid);
    m_ycentroid.assign(other.m_ycentroid);
    m_sigmas.assign(other.m_sigmas);
    m_ixname = other.m_ixname;
    m_floodname = other.m_floodname;
    m_distance = other.m_distance;
    m_version = other.m_version;
    m_nSpaFrameYPixels = other.m_nSpaFrameYPixels;
    m_nSpaFrameXPixels = other.m_nSpaFrameXPixels;
    m_nytiles = other.m_nytiles;
    m_nxtiles = other.m_nxtiles;
    m_nysubtable = other.m_nysubtable;
    m_nxsubtable = other.m_nxsubtable;
    return *this;
}

// The first matrix index is the fiducial column, so the matrix's row count is the number of
// columns on the plate. Before a record has been read the matrix is not two-dimensional and the
// count is 0.
int SpaIndexedSpots::nFiducialCols() const {
    return m_xcentroid.nDimen() == 2 ? m_xcentroid.nrows() : 0;
}
int SpaIndexedSpots::nFiducialRows() const {
    return m_xcentroid.nDimen() == 2 ? m_xcentroid.ncolumns() : 0;
}
// Index of the first fiducial column. readIndexFile sets it to minus half the count, so 63 columns
// run from -31 to 31 and index 0 is the middle of the plate.
int SpaIndexedSpots::iorigcols() const {
    return m_xcentroid.nDimen() == 2 ? m_xcentroid.roworig() : 0;
}
int SpaIndexedSpots::iorigrows() const {
    return m_xcentroid.nDimen() == 2 ? m_xcentroid.colorig() : 0;
}

// Reads header lines and fiducial records until a line starting with !@!P; reaching the end of the
// file before that is an error. Header lines act in file order, and the first record allocates the
// grid with the size then in force, so a size line after it no longer changes the grid. Key
// matching ignores leading blanks and letter case, except that the first line must start with
// !INDEX directly. Other lines starting with ! and empty lines are skipped.
void SpaIndexedSpots::readIndexFile(const std::string& file, const std::string& dflt) {
    xrayc::XCFile f(file, dflt, "r");
    if (f.getLastError() != 0) throw SpaErrInputOpen(__LINE__, file);

    char line[1024];
    int lineNo = 0;
    // The next line; one holding a NUL byte is refused.
    const auto next = [&]() {
        int nret = 0;
        const int rc = f.getlineXc(line, sizeof line, &nret, true);
        // The line counter has not moved yet, hence lineNo + 1. The limit reported is 1023, as one
        // byte of the buffer goes to the terminator.
        if (rc == EOVERFLOW)
            throw SpaErrLongLine(__LINE__, file, lineNo + 1, static_cast<int>(sizeof line) - 1);
        if (rc != 0) return rc;
        ++lineNo;
        // The search runs over the length read, not up to the terminator: a NUL inside the line
        // would otherwise end it early for every string function below and hide the rest. The
        // position counts from 0, the reported column from 1.
        if (const int pos = xrayc::strFindNul(line, static_cast<size_t>(nret)); pos >= 0)
            throw SpaErrNul(__LINE__, file, lineNo, pos + 1);
        return 0;
    };
    if (next() != 0 || !startsNoCase(line, "!INDEX"))
        throw SpaErrBadIxINDEX(__LINE__, file + " at line 1");

    // The object is unchanged up to here, so a file that can't be opened or lacks !INDEX leaves
    // the earlier fiducials in place. The defaults are those of the constructor and hold for files
    // without a !FRAMESIZE= line.
    m_nSpaFrameYPixels = m_nSpaFrameXPixels = 512;
    m_nytiles = m_nxtiles = 1;
    m_nysubtable = m_nxsubtable = 56;
    // Every read starts from an empty grid, so that a file without records never shows the
    // fiducials of the file read before it.
    m_xcentroid.assign(DMatrix());
    m_ycentroid.assign(DMatrix());
    m_sigmas.assign(DMatrix());
    xrayc::fnmMerge(file, dflt, &m_ixname);
    const std::string shortName = nameAndExt(m_ixname);
    const auto here = [&] { return shortName + " at line " + std::to_string(lineNo); };

    int nFidCols = 25, nFidRows = 25;  // grid in force until the first record fixes it
    bool allocated = false;
    // Lets the !VERSION branch tell a missing size line (-1) from a short one (0 to 7), as the two
    // lines may come in either order.
    int nFramesizeNumbers = -1;  // numbers on the last "!FRAMESIZE=" line; -1: none yet

    for (;;) {
        if (next() != 0)
            throw SpaErrEarlyEOF(__LINE__, shortName + " after line " + std::to_string(lineNo));
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;

        // The only normal way out of the loop. Whatever follows in the file is not read.
        if (startsNoCase(p, "!@!P")) return;
        if (startsNoCase(p, "!VERSION ")) {
            double v = 0.0;
            if (const std::string why = checkReal(p + 9, NumVersion, &v); !why.empty())
                throw SpaErrBadNumber(__LINE__, here() + ": " + why);
            m_version = v;
            int grid = 25;
            // From version 8.5 up the sizes belong to the !FRAMESIZE= line. If all eight numbers
            // were already read they stand; a shorter line read earlier is an error; with none so
            // far, the defaults below hold until one comes. For older versions the grid side is
            // set from the version alone, also over sizes read before: 4 gives 51, 5 gives 63 with
            // 2 x 2 tiles of 37 nodes, 6 gives 63 with one tile, and 3 gives 25.
            if (v > 8.5) {
                if (nFramesizeNumbers == 8) continue;
                if (nFramesizeNumbers >= 0) throw SpaErrVersion9Framesize(__LINE__, here());
                grid = 63;
                m_nytiles = m_nxtiles = 1;
                m_nysubtable = m_nxsubtable = 56;
            } else if (v > 5.5) {
                grid = 63;
                m_nytiles = m_nxtiles = 1;
                m_nysubtable = m_nxsubtable = 56;
            } else if (v > 4.5) {
                grid = 63;
                m_nytiles = m_nxtiles = 2;
                m_nysubtable = m_nxsubtable = 37;
            } else if (v >= 3.5) {
                grid = 51;
            }
            nFidCols = nFidRows = grid;
            continue;
        }
        if (startsNoCase(p, "!FRAMESIZE=")) {
            int vals[8];
            int n = 0;
            const char* s = p + 11;
            while (n < 8) {
                char* end = nullptr;
                // strtol sets errno only on overflow and never clears it, so a value left by an
                // earlier call would make a good number look bad.
                errno = 0;
                const long v = std::strtol(s, &end, 10);
                // No digits were consumed: the end of the line or some other text. The numbers
                // read so far are kept, and the tests below decide whether they are enough.
                if (end == s) break;
                if (errno != 0 || v < 1 || v > MaxFramePixels)
                    throw SpaErrVersion9Framesize(__LINE__, here());
                vals[n++] = static_cast<int>(v);
                s = end;
            }
            // A version 9 line that came first makes all eight numbers compulsory. The opposite
            // order is checked in the !VERSION branch through nFramesizeNumbers.
            if (std::fabs(m_version - 9.0) < 0.5 && n < 8)
                throw SpaErrVersion9Framesize(__LINE__, here());
            // The last two numbers size the fiducial grid that is allocated later, so they get a
            // tighter limit than pixel counts do. Two sides of 65536 would mean more than four
            // thousand million elements in each of three matrices.
            if ((n >= 7 && vals[6] > MaxFiducials) || (n >= 8 && vals[7] > MaxFiducials))
                throw SpaErrVersion9Framesize(__LINE__, here());
            nFramesizeNumbers = n;
            // The numbers come in pairs, y before x. The first of a pair sets both, and the
            // second, if present, then corrects x: "1024" alone means 1024 x 1024, and "1024 512"
            // means 1024 rows of 512 pixels. The order of these tests matters for that reason.
            if (n >= 1) m_nSpaFrameYPixels = m_nSpaFrameXPixels = vals[0];
            if (n >= 2) m_nSpaFrameXPixels = vals[1];
            if (n >= 3) m_nytiles = m_nxtiles = vals[2];
            if (n >= 4) m_nxtiles = vals[3];
            if (n >= 5) m_nysubtable = m_nxsubtable = vals[4];
            if (n >= 6) m_nxsubtable = vals[5];
            if (n >= 7) nFidRows = nFidCols = vals[6];
            if (n >= 8) nFidCols = vals[7];
            continue;
        }
        if (startsNoCase(p, "!DISTANCE(cm)=")) {
            double d = 0.0;
            if (const std::string why = checkReal(p + 14, NumDistance, &d); !why.empty())
                throw SpaErrBadNumber(__LINE__, here() + ": " + why);
            m_distance = d;
            continue;
        }
        if (startsNoCase(p, "!FLOOD=")) {
            m_floodname = p + 7;
            continue;
        }
        if (*p == '!' || *p == '\0') continue;

        std::string tok[5];
        // A record is x, y, quality, column, row. More than five fields are accepted and the extra
        // ones ignored.
        if (splitRecord(p, tok, 5) < 5) throw SpaErrSpotRec(__LINE__, here());
        int icol = 0, irow = 0;
        if (!parseInt(tok[4], &irow) || !parseInt(tok[3], &icol))
            throw SpaErrSpotRec(__LINE__, here());
        double v[3];
        for (int k = 0; k < 3; ++k)
            if (const std::string why = checkReal(tok[k], NumSpot[k], &v[k]); !why.empty())
                throw SpaErrSpotRec(__LINE__, here() + ": " + why);
        if (!allocated) {
            // Puts index 0 at the middle of an odd-sized grid: 25 columns start at -12 and end at
            // 12. The table building relies on this centring when it turns an index into an ideal
            // position. The zero fill gives fiducials without a record quality 0, which is below
            // the thresholds used later.
            const int c0 = -(nFidCols / 2), r0 = -(nFidRows / 2);
            m_xcentroid.resize(nFidCols, nFidRows, c0, r0);
            m_ycentroid.resize(nFidCols, nFidRows, c0, r0);
            m_sigmas.resize(nFidCols, nFidRows, c0, r0);
            m_xcentroid = 0.0;
            m_ycentroid = 0.0;
            m_sigmas = 0.0;
            allocated = true;
        }
        // Has to come before the matrices are indexed. Column and row are counted from 1 in the
        // file, so with 63 columns 1 becomes index -31, 32 becomes 0 and 63 becomes 31.
        if (icol < 1 || icol > nFiducialCols() || irow < 1 || irow > nFiducialRows())
            throw SpaErrSpotRec(__LINE__, here());
        const int ix = iorigcols() + icol - 1;
        const int iy = iorigrows() + irow - 1;
        m_xcentroid(ix, iy) = v[0];
        // the file counts rows from the bottom of the frame
        m_ycentroid(ix, iy) = (m_nSpaFrameYPixels - 1) - v[1];
        // Stored as read. A second record for the same column and row replaces the first one.
        m_sigmas(ix, iy) = v[2];
    }
}

// Estimates one missing fiducial from its neighbours. Its y comes from a quadratic through the y
// values along its row, its x from a quadratic through the x values down its column, both as
// functions of the ideal position, which is the detector centre plus index times spacing. Outside
// the grid, or with fewer than four usable points in either direction, nothing is changed and the
// fiducial stays missing.
void SpaIndexedSpots::spaQuadraticExtrapolation(int iCol, int iRow, double dSpacingPix,
                                                double fSigThresh, int iCenTileCol, int iCenTileRow,
                                                int iDetCenX, int iDetCenY) {
    if (!inGrid(iCol, iRow)) return;
    const int c0 = iorigcols(), r0 = iorigrows();
    std::vector<double> ru, rv, cu, cv;
    // Runs half the grid to either side of the tile's centre column. For a tile off the plate's
    // middle this goes past the edge, and inGrid drops those columns before their quality is read.
    for (int j = c0; j <= -c0; ++j) {
        const int col = iCenTileCol + j;
        if (inGrid(col, iRow) && sigmas(col, iRow) > fSigThresh) {
            ru.push_back(iDetCenX + col * dSpacingPix);
            rv.push_back(y(col, iRow));
        }
    }
    for (int i = r0; i <= -r0; ++i) {
        const int row = iCenTileRow + i;
        if (inGrid(iCol, row) && sigmas(iCol, row) > fSigThresh) {
            cu.push_back(iDetCenY + row * dSpacingPix);
            cv.push_back(x(iCol, row));
        }
    }
    // Three coefficients need three points; asking for a fourth leaves one to spare, so the fit is
    // not simply forced through its points.
    if (ru.size() < 4 || cu.size() < 4) return;
    double a[3], b[3], chi = 0.0;
    xrayc::mthPolFitU<double>(ru.data(), rv.data(), static_cast<int>(ru.size()), 3, a, &chi);
    xrayc::mthPolFitU<double>(cu.data(), cv.data(), static_cast<int>(cu.size()), 3, b, &chi);
    const double u = iDetCenX + iCol * dSpacingPix;
    const double w = iDetCenY + iRow * dSpacingPix;
    y(iCol, iRow) = a[0] + a[1] * u + a[2] * u * u;
    x(iCol, iRow) = b[0] + b[1] * w + b[2] * w * w;
    // Just above the threshold, so that the estimate counts as found both in the next
    // extrapolation further out, which tests with >, and in the table building. At a threshold of
    // 0.1 it becomes 0.101.
    sigmas(iCol, iRow) = fSigThresh + 0.001;
}

// ---------------------------------------------------------------------------------------
// SpaLookup

SpaLookup::SpaLookup()
    : m_xLookup(56, 56, 0, 0),
      m_yLookup(56, 56, 0, 0),
      m_tStartX(-20.0),
      m_tStartY(-20.0),
      m_tIncX(10.0),
      m_tIncY(10.0),
      m_bIsMosaic(false),
      m_bIsEnabled(false) {
    // The start values above are what init computes for one tile of a 512-pixel frame: 56 nodes at
    // a spacing of 10, starting two steps outside the frame.
    identityNodes(this);
}

SpaLookup::SpaLookup(const SpaLookup& other) {
    copy(other);
}

SpaLookup& SpaLookup::operator=(const SpaLookup& other) {
    return copy(other);
}

SpaLookup& SpaLookup::copy(const SpaLookup& other) {
    if (this == &other) return *this;
    m_xLookup.assign(other.m_xLookup);
    m_yLookup.assign(other.m_yLookup);
    m_tStartX = other.m_tStartX;
    m_tStartY = other.m_tStartY;
    m_tIncX = other.m_tIncX;
    m_tIncY = other.m_tIncY;
    m_bIsMosaic = other.m_bIsMosaic;
    m_bIsEnabled = other.m_bIsEnabled;
    return *this;
}

// Lays out the node grid of one tile and leaves the table disabled until it is loaded. For a
// single tile, 512 / 10 + 5 gives 56 nodes a side; for 2 x 2 tiles, (512 / 8) / 2 + 5 gives 37.
// The extra five let the grid reach beyond the tile on both sides.
void SpaLookup::init(const PhysChar& p, int nsparows, int nspacols, int ixtile, int iytile) {
    const int nx = std::max(1, p.m_nXMosaic);
    const int ny = std::max(1, p.m_nYMosaic);
    m_bIsMosaic = nx >= 2 || ny >= 2;
    m_bIsEnabled = false;
    const int s = m_bIsMosaic ? 8 : 10;  // node spacing in a 512-pixel frame
    const int across = (512 / s) / nx + 5;
    const int down = (512 / s) / ny + 5;
    // Scales the spacing to the longer frame side, the same for both axes. A single-tile frame of
    // 1024 pixels gets an increment of 20 and starts at -40, with as many nodes as one of 512.
    const double inc = s * static_cast<double>(std::max(nsparows, nspacols)) / 512.0;
    m_tIncX = m_tIncY = inc;
    m_tStartX = m_tStartY = -2.0 * inc;
    if (m_bIsMosaic) {
        // Moves the grid to the tile's own corner in frame coordinates. With 1024 columns in two
        // tiles the increment is 16, so tile 0 starts at -32 and tile 1 at 512 - 32 = 480.
        m_tStartX += static_cast<double>(nspacols / nx) * ixtile;
        m_tStartY += static_cast<double>(nsparows / ny) * iytile;
    }
    // Node values are reset only when the grid changes size; otherwise the earlier ones stay,
    // behind the cleared enable flag. Code that needs identity nodes calls identityNodes itself,
    // as buildSubtableFromSpots does.
    if (m_xLookup.nDimen() != 2 || m_xLookup.nrows() != across || m_xLookup.ncolumns() != down) {
        m_xLookup.resize(across, down, 0, 0);
        m_yLookup.resize(across, down, 0, 0);
        identityNodes(this);
    }
}

// Finds the point that the table maps onto (xin, yin) by Newton's method, starting from that point
// itself. Each pass measures the residual, takes the derivatives from interpolations one pixel
// further along x and y, and solves the 2 x 2 system for the step. It ends within 0.025 pixel on
// both axes, after one plain step where the system is nearly singular, or at the limits; the last
// two give an approximate result without an error.
void SpaLookup::inverseInterpolate(double xin, double yin, int nSpaFrameXPixels,
                                   int nSpaFrameYPixels, double* xout, double* yout) const {
    // The search may leave the frame by half its size on each side: -256 to 768 for 512 pixels.
    // Nodes lie outside the frame too, so positions beyond its edge are ordinary input.
    const double xlo = -0.5 * nSpaFrameXPixels, xhi = 1.5 * nSpaFrameXPixels;
    const double ylo = -0.5 * nSpaFrameYPixels, yhi = 1.5 * nSpaFrameYPixels;
    double x = xin, y = yin;
    int passes = 0;
    for (;;) {
        double fx, fy;
        interpolate(x, y, &fx, &fy);
        const double dx = xin - fx, dy = yin - fy;
        if (std::fabs(dx) <= 0.025 && std::fabs(dy) <= 0.025) break;
        // Counts steps, not interpolations: 32 steps are allowed, and the error comes when the
        // residual after the last one is still too large.
        if (++passes > 32) throw SpaErrInversePasses(__LINE__);
        double gx1, gy1, gx2, gy2;
        interpolate(x + 1.0, y, &gx1, &gy1);
        interpolate(x, y + 1.0, &gx2, &gy2);
        const double a11 = gx1 - fx, a21 = gy1 - fy;
        const double a12 = gx2 - fx, a22 = gy2 - fy;
        const double det = a11 * a22 - a12 * a21;
        if (std::fabs(det) <= 0.05) {
            // nearly singular: one plain step is the best there is
            x += dx;
            y += dy;
            break;
        }
        // Cramer's rule for the step. For a table close to the identity a11 and a22 are near 1,
        // a12 and a21 near 0 and det near 1, so the step is nearly (dx, dy).
        x += (a22 * dx - a12 * dy) / det;
        y += (a11 * dy - a21 * dx) / det;
        if (x <= xlo || y <= ylo || x >= xhi || y >= yhi) {
            x = std::clamp(x, xlo, xhi);
            y = std::clamp(y, ylo, yhi);
            break;
        }
    }
    *xout = x;
    *yout = y;
}

// Loads this tile's nodes from arrays that hold all tiles side by side as one large grid, x
// running fastest. n is the element count of each whole array, not of one tile. The checks come
// before any write, so a refused call leaves the table as it was.
void SpaLookup::xyFromCaller(int ixtile, int iytile, int nxtiles, int nytiles, const double* x,
                             const double* y, int n) {
    const int nx = nTableX(), ny = nTableY();
    if (nxtiles < 1 || nytiles < 1 || n / (nxtiles * nytiles) != nx * ny || !x || !y)
        throw SpaErrArraySize(__LINE__);
    if (ixtile < 0 || ixtile >= nxtiles || iytile < 0 || iytile >= nytiles)
        throw SpaErrBadTile(__LINE__);
    // a single-tile table reads the arrays as they stand
    const int NX = m_bIsMosaic ? nxtiles : 1;
    const int i0 = m_bIsMosaic ? ixtile * nx : 0;
    const int j0 = m_bIsMosaic ? iytile * ny : 0;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // For 2 x 2 tiles of 37 x 37 nodes a row of the large grid has 74 elements. Node (0,
            // 0) of tile (1, 0) is element 37, that of tile (0, 1) is 37 * 74 = 2738, and that of
            // tile (1, 1) is 2775.
            const long k = (i0 + i) + static_cast<long>(j0 + j) * NX * nx;
            m_xLookup.az(i, j) = x[k];
            m_yLookup.az(i, j) = y[k];
        }
    m_bIsEnabled = true;
}

// The reverse of xyFromCaller, with the same element order. Arrays larger than needed are accepted
// here; the nodes are still packed at their start, and elements belonging to other tiles are not
// written.
void SpaLookup::xyToCaller(int ixtile, int iytile, int nxtiles, int nytiles, int n, double* x,
                           double* y) const {
    const int nx = nTableX(), ny = nTableY();
    if (nxtiles < 1 || nytiles < 1 || n / (nxtiles * nytiles) < nx * ny)
        throw SpaErrUserArraySize(__LINE__);
    if (ixtile < 0 || ixtile >= nxtiles || iytile < 0 || iytile >= nytiles)
        throw SpaErrBadTile(__LINE__);
    // A single-tile table may be asked for x or y alone by passing null for the other; a mosaic
    // requires both.
    if (m_bIsMosaic && (!x || !y)) throw SpaErrUserArraySize(__LINE__);
    const int NX = m_bIsMosaic ? nxtiles : 1;
    const int i0 = m_bIsMosaic ? ixtile * nx : 0;
    const int j0 = m_bIsMosaic ? iytile * ny : 0;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const long k = (i0 + i) + static_cast<long>(j0 + j) * NX * nx;
            if (x) x[k] = m_xLookup.az(i, j);
            if (y) y[k] = m_yLookup.az(i, j);
        }
}

// ---------------------------------------------------------------------------------------
// SpaTables

SpaTables::SpaTables()
    : m_toRaw(1),
      m_frRaw(1),
      m_phys(xrayc::FRM_TRELMCCD),
      m_nSpaRows(512),
      m_nSpaCols(512),
      m_nTileRows(512),
      m_nTileCols(512),
      m_bIsEnabled(false),
      m_bIsMosaic(false) {}

// Sets the layout and prepares one table per tile and direction, all disabled. Tile (ix, iy) is
// element ix + iy * nx in both vectors, an order the other methods repeat, so it must change
// everywhere or nowhere.
void SpaTables::init(const PhysChar& p, int nsparows, int nspacols) {
    m_phys = p;
    const int nx = std::max(1, p.m_nXMosaic);
    const int ny = std::max(1, p.m_nYMosaic);
    const size_t ntiles = static_cast<size_t>(nx) * ny;
    // never shrinks: tables of an earlier, larger layout stay but are not used for mapping
    if (m_toRaw.size() < ntiles) {
        m_toRaw.resize(ntiles, SpaLookup());
        m_frRaw.resize(ntiles, SpaLookup());
    }
    m_nSpaRows = nsparows;
    m_nSpaCols = nspacols;
    m_nTileRows = nsparows / ny;
    m_nTileCols = nspacols / nx;
    m_bIsMosaic = nx >= 2 || ny >= 2;
    m_bIsEnabled = false;
    for (int iy = 0; iy < ny; ++iy)
        for (int ix = 0; ix < nx; ++ix) {
            const int k = ix + iy * nx;
            m_toRaw[k].init(p, p.m_nFrameRows, p.m_nFrameCols, ix, iy);
            m_frRaw[k].init(p, p.m_nFrameRows, p.m_nFrameCols, ix, iy);
        }
}

// Loads one table of one direction. The set as a whole becomes enabled only with the call that
// completes it: after init, one tile needs two loads and 2 x 2 tiles need eight.
void SpaTables::xyFromCaller(bool bFrRaw, const double* x, const double* y, int n, int ixtile,
                             int iytile) {
    const int nx = m_phys.m_nXMosaic, ny = m_phys.m_nYMosaic;
    if (ixtile < 0 || ixtile >= nx || iytile < 0 || iytile >= ny) throw SpaErrBadTile(__LINE__);
    SpaLookup& t = (bFrRaw ? m_frRaw : m_toRaw)[ixtile + iytile * nx];
    // a load that fails part way must not leave the set enabled over a re-initialised table
    m_bIsEnabled = false;
    t.init(m_phys, m_nSpaRows, m_nSpaCols, ixtile, iytile);
    t.xyFromCaller(ixtile, iytile, nx, ny, x, y, n);
    checkAllLoaded();
}

void SpaTables::xyToCaller(bool bFrRaw, int n, int ixtile, int iytile, double* x, double* y) const {
    const int nx = m_phys.m_nXMosaic, ny = m_phys.m_nYMosaic;
    if (ixtile < 0 || ixtile >= nx || iytile < 0 || iytile >= ny) throw SpaErrBadTile(__LINE__);
    const SpaLookup& t = (bFrRaw ? m_frRaw : m_toRaw)[ixtile + iytile * nx];
    t.xyToCaller(ixtile, iytile, nx, ny, n, x, y);
}

// Loads every tile in both directions from four arrays of n elements each. A null array or a wrong
// n makes the tile's load throw; the tables loaded before that keep their new values, but the set
// stays disabled.
void SpaTables::allTablesFromCaller(const double* xtoraw, const double* ytoraw,
                                    const double* xfrraw, const double* yfrraw, int n) {
    const int nx = m_phys.m_nXMosaic, ny = m_phys.m_nYMosaic;
    m_bIsEnabled = false;  // stays so unless every table loads
    for (int iy = 0; iy < ny; ++iy)
        for (int ix = 0; ix < nx; ++ix) {
            const int k = ix + iy * nx;
            m_toRaw[k].init(m_phys, m_nSpaRows, m_nSpaCols, ix, iy);
            m_toRaw[k].xyFromCaller(ix, iy, nx, ny, xtoraw, ytoraw, n);
            m_frRaw[k].init(m_phys, m_nSpaRows, m_nSpaCols, ix, iy);
            m_frRaw[k].xyFromCaller(ix, iy, nx, ny, xfrraw, yfrraw, n);
        }
    checkAllLoaded();
}

// Widens the arrays and hands them to the double form, which makes all the checks.
void SpaTables::allTablesFromCaller(const float* xtoraw, const float* ytoraw, const float* xfrraw,
                                    const float* yfrraw, int n) {
    // A negative n would turn into a huge size when cast. It becomes 0 here, while the original n
    // is still passed on for the double form to refuse.
    const size_t m = static_cast<size_t>(std::max(n, 0));
    auto widen = [m](const float* f) {
        std::vector<double> d;
        if (f) d.assign(f, f + m);
        return d;
    };
    const std::vector<double> a = widen(xtoraw), b = widen(ytoraw), c = widen(xfrraw),
                              d = widen(yfrraw);
    // A null input must arrive as null so that it is refused. The data() of an empty vector need
    // not be null, so the choice is made on the original pointer.
    auto ptr = [](const float* f, const std::vector<double>& v) { return f ? v.data() : nullptr; };
    allTablesFromCaller(ptr(xtoraw, a), ptr(ytoraw, b), ptr(xfrraw, c), ptr(yfrraw, d), n);
}

void SpaTables::allTablesToCaller(int n, double* xtoraw, double* ytoraw, double* xfrraw,
                                  double* yfrraw) const {
    // A set that is not fully loaded gives nothing: the caller's arrays keep their contents and no
    // error is raised, so check the enable state first if the difference matters.
    if (!m_bIsEnabled) return;
    for (int iy = 0; iy < m_phys.m_nYMosaic; ++iy)
        for (int ix = 0; ix < m_phys.m_nXMosaic; ++ix) {
            xyToCaller(false, n, ix, iy, xtoraw, ytoraw);
            xyToCaller(true, n, ix, iy, xfrraw, yfrraw);
        }
}

void SpaTables::allTablesToCaller(int n, float* xtoraw, float* ytoraw, float* xfrraw,
                                  float* yfrraw) const {
    if (!m_bIsEnabled) return;
    const size_t m = static_cast<size_t>(std::max(n, 0));
    // Widened copies, so that elements the double form does not write come back unchanged
    // (float to double and back is exact).
    auto widen = [m](const float* f) {
        std::vector<double> d;
        if (f) d.assign(f, f + m);
        return d;
    };
    std::vector<double> a = widen(xtoraw), b = widen(ytoraw), c = widen(xfrraw), d = widen(yfrraw);
    auto ptr = [](float* f, std::vector<double>& v) { return f ? v.data() : nullptr; };
    allTablesToCaller(n, ptr(xtoraw, a), ptr(ytoraw, b), ptr(xfrraw, c), ptr(yfrraw, d));
    auto narrow = [](const std::vector<double>& v, float* f) {
        if (f)
            std::transform(v.begin(), v.end(), f, [](double e) { return static_cast<float>(e); });
    };
    narrow(a, xtoraw);
    narrow(b, ytoraw);
    narrow(c, xfrraw);
    narrow(d, yfrraw);
}

void SpaTables::checkAllLoaded() {
    // Only the tables of the current layout count: tables left beyond it by an earlier layout
    // with more tiles are never used, and one of them left disabled must not keep the
    // correction off for good.
    const size_t ntiles = static_cast<size_t>(std::max(1, m_phys.m_nXMosaic)) *
                          static_cast<size_t>(std::max(1, m_phys.m_nYMosaic));
    bool all = m_toRaw.size() >= ntiles && m_frRaw.size() >= ntiles;
    for (size_t k = 0; all && k < ntiles; ++k)
        all = m_toRaw[k].isEnabled() && m_frRaw[k].isEnabled();
    m_bIsEnabled = all;
}

// Builds the tables of both directions for the current detector from the fiducials held in
// m_spots, installs them and, if a file name is given, writes them as two plot files. The work is
// done in a separate object, so an error while building leaves the tables in use as they were.
void SpaTables::buildTablesFromSpots(const std::string& filename, const std::string& dflt) {
    const PhysChar& D = *physCurrentDetector();
    SpaTables T;
    T.init(D, m_spots.nSpaFrameYPixels(), m_spots.nSpaFrameXPixels());
    // Building fills in missing fiducials, so it works on a copy. The tiles share that copy, and
    // the points filled for one tile are present when the next is built.
    T.m_spots = m_spots;
    const int nx = std::max(1, D.m_nXMosaic), ny = std::max(1, D.m_nYMosaic);
    for (int iy = 0; iy < ny; ++iy)
        for (int ix = 0; ix < nx; ++ix) T.buildSubtableFromSpots(ix, iy);

    // Install: nothing of this object changed before this point.
    m_toRaw.swap(T.m_toRaw);
    m_frRaw.swap(T.m_frRaw);
    m_phys = T.m_phys;
    // Brings in the filled fiducials as well, so the plot files and later users of the spots see
    // the estimates with their quality of 0.101.
    m_spots = T.m_spots;
    m_nSpaRows = T.m_nSpaRows;
    m_nSpaCols = T.m_nSpaCols;
    m_nTileRows = T.m_nTileRows;
    m_nTileCols = T.m_nTileCols;
    m_bIsMosaic = T.m_bIsMosaic;
    // T was created for this layout, so both vectors hold its tiles and nothing older. The
    // from-raw tables are enabled only here; buildSubtableFromSpots enables just the to-raw ones.
    for (auto& t : m_toRaw) t.isEnabled(true);
    for (auto& t : m_frRaw) t.isEnabled(true);
    checkAllLoaded();

    // A blank name means no plot files. The tables are already installed here, so an error from
    // the plotting below does not undo them.
    if (filename.find_first_not_of(" \t") == std::string::npos) return;
    std::string base;
    xrayc::fnmMask(filename, ".E", &base, true);
    struct Plot {
        const char* ext;
        const char* title;
        bool bFrom;
    };
    const Plot kPlots[] = {{"._if", "Spatial calibration <- raw for ", true},
                           {"._it", "Spatial calibration -> raw for ", false}};
    for (const auto& pl : kPlots) {
        std::string name, full;
        xrayc::fnmMerge(base, pl.ext, &name);
        xrayc::fnmMerge(name, dflt, &name);
        xrayc::fnmTranslate(name, "", &full);
        xrayc::XCTempFile out;
        if (out.open(full, "") != 0) throw SpaErrOutputPlotFile(__LINE__, full);
        // The write status is tested first, so a file with a failed line is not committed but
        // abandoned. If the second file fails, the first has already been committed.
        if (printTables(out.file(), pl.title + nameAndExt(full), 0.1, pl.bFrom, false) != 0 ||
            out.commit() != 0) {
            out.abandon();
            throw SpaErrWritePlotFile(__LINE__, full);
        }
    }
}

// Builds both tables of one tile in four steps: fill the ragged ends of the fiducial rows, fit
// splines along the rows, fit splines down the columns through the results, then invert the
// outcome numerically. The node grids must have been laid out by init and m_spots filled before.
void SpaTables::buildSubtableFromSpots(int ixtile, int iytile) {
    const PhysChar& D = *physCurrentDetector();
    const int NX = std::max(1, D.m_nXMosaic), NY = std::max(1, D.m_nYMosaic);
    const int C = D.m_nFrameCols, R = D.m_nFrameRows;
    // A reference, not a copy: the points that step 1 adds through m_spots are seen by found and
    // span at once.
    const SpaIndexedSpots& sp = m_spots;
    const float dist = static_cast<float>(sp.distance());
    // Distance between neighbouring fiducials in pixels. It is scaled to the longer frame side, so
    // the same plate at the same distance gives twice the value at 1024 pixels as at 512.
    const float d = D.m_fPixPerCm * D.m_fBrassSpacing * (1.0f + D.m_fCmToGrid / dist) *
                    static_cast<float>(std::max(R, C)) / 512.0f;
    // Written as a negation so that a NaN, which fails every comparison, is refused too. A
    // distance that rounds to zero as a float shows up here as an infinite spacing.
    if (!(d > 0.0f) || !std::isfinite(d)) throw SpaErrFiducialSpacing(__LINE__);
    const int cx = C / 2, cy = R / 2;
    const int nfc = sp.nFiducialCols(), nfr = sp.nFiducialRows();
    const int c0 = -(nfc / 2), r0 = -(nfr / 2);
    // Centre fiducial of the tile, in the centred indices. With 63 columns c0 is -31: one tile
    // gives -32 + 64 / 2 = 0, and two tiles give -32 + 64 / 4 = -16 and -32 + 192 / 4 = 16. With
    // halfW = 31 / 2 = 15 they take columns -31 to -1 and 1 to 31, and column 0 between them
    // belongs to neither.
    const int cenCol = c0 - 1 + ((2 * ixtile + 1) * (nfc + 1)) / (2 * NX);
    const int cenRow = r0 - 1 + ((2 * iytile + 1) * (nfr + 1)) / (2 * NY);
    const int halfW = -c0 / NX, halfH = -r0 / NY;
    const int k = ixtile + iytile * NX;
    SpaLookup& P = m_toRaw[k];
    SpaLookup& Q = m_frRaw[k];
    const int ntx = P.nTableX(), nty = P.nTableY();

    // inGrid is tested first because a tile's range may reach past the plate, where there is no
    // quality to read.
    auto found = [&](int col, int row, double thresh) {
        return sp.inGrid(col, row) && sp.sigmas(col, row) >= thresh;
    };
    // first and last found column of a row among the tile's columns; false when none
    auto span = [&](int row, int* f, int* l) {
        bool any = false;
        for (int col = cenCol - halfW; col <= cenCol + halfW; ++col)
            if (found(col, row, 0.1)) {
                if (!any) *f = col;
                *l = col;
                any = true;
            }
        return any;
    };

    // 1. Fill fiducials missing at the ends of rows, no further out than the centre row
    // reaches plus one column; holes between found fiducials stay holes.
    int f0 = 0, l0 = 0;
    // Skipped unless the centre row spans at least five columns, since its extent is what limits
    // the filling of all other rows.
    if (span(cenRow, &f0, &l0) && l0 - f0 >= 4) {
        // If the centre row was found from -28 to 29 in a tile that has 31 columns on each side of
        // 0, rows are filled from -29 to 30. A row found only from -26 to 27 then gets -27, -28
        // and -29 on the left and 28, 29 and 30 on the right, as far as the fits have enough
        // points.
        const int lo = std::max(f0 - 1, cenCol - halfW);
        const int hi = std::min(l0 + 1, cenCol + halfW);
        // Works from the centre row outwards, and within a row from the centre column outwards.
        // Each filled point can thus support the fit for the next one further out; the opposite
        // order would extrapolate over longer gaps.
        for (int m = 0; m <= halfH; ++m) {
            for (int sgn : {1, -1}) {
                if (m == 0 && sgn == -1) continue;
                const int row = cenRow + sgn * m;
                int f = 0, l = 0;
                // The span is taken once, before the row is filled, so the points added below do
                // not move f and l. A row with no found fiducial is left empty.
                if (!span(row, &f, &l)) continue;
                for (int mm = 0; mm <= halfW; ++mm) {
                    const int left = cenCol - mm, right = cenCol + mm;
                    if (left < f && left >= lo)
                        m_spots.spaQuadraticExtrapolation(left, row, d, 0.1, cenCol, cenRow, cx,
                                                          cy);
                    if (right > l && right <= hi)
                        m_spots.spaQuadraticExtrapolation(right, row, d, 0.1, cenCol, cenRow, cx,
                                                          cy);
                }
            }
        }
    }

    // Nodes that no fit reaches map to themselves.
    identityNodes(&P);

    // 2. Row pass: along each fiducial row, observed x and y as functions of the ideal x,
    // sampled at the node columns. Ideal positions are frame coordinates, like the nodes.
    const int nrows = 2 * halfH + 1;
    // One line of ntx samples per fiducial row: A holds the observed x and B the observed y at the
    // node columns. Rows with too few points keep zeros, which is why the column pass must look at
    // count before using a line.
    std::vector<double> A(static_cast<size_t>(ntx) * nrows), B(A.size());
    std::vector<int> count(nrows, 0);
    std::vector<double> ox, oy, ideal;
    const double one = 1.0;
    for (int t = 0; t < nrows; ++t) {
        const int row = cenRow - halfH + t;
        ox.clear();
        oy.clear();
        ideal.clear();
        for (int col = cenCol - halfW; col <= cenCol + halfW; ++col)
            if (found(col, row, 0.1)) {
                ox.push_back(sp.x(col, row));
                oy.push_back(sp.y(col, row));
                ideal.push_back(cx + col * static_cast<double>(d));
            }
        count[t] = static_cast<int>(ox.size());
        // A row with fewer than three fiducials gives no samples at all, rather than a poor curve
        // that would bend every node column.
        if (count[t] < 3) continue;
        xrayc::mthSplineLE<double>(ideal.data(), ox.data(), count[t], one, P.m_tStartX, P.m_tIncX,
                                   ntx, 1, &A[static_cast<size_t>(t) * ntx]);
        for (double& u : ideal) u -= 1.0;
        xrayc::mthSplineLE<double>(ideal.data(), oy.data(), count[t], one, P.m_tStartX, P.m_tIncX,
                                   ntx, 1, &B[static_cast<size_t>(t) * ntx]);
    }

    // 3. Column pass: down each node column through the rows' samples.
    std::vector<double> av, bv;
    for (int i = 0; i < ntx; ++i) {
        av.clear();
        bv.clear();
        ideal.clear();
        for (int t = 0; t < nrows; ++t) {
            if (count[t] < 3) continue;
            av.push_back(A[static_cast<size_t>(t) * ntx + i]);
            bv.push_back(B[static_cast<size_t>(t) * ntx + i]);
            ideal.push_back(cy + (cenRow - halfH + t) * static_cast<double>(d));
        }
        const int n = static_cast<int>(av.size());
        // The rows that count are the same for every node column, so either all columns are fitted
        // or none is. With fewer than three usable rows the whole table therefore stays the
        // identity.
        if (n < 3) continue;
        // Writes straight into the matrix: starting at element i with a stride of ntx, the nty
        // results become the nodes (i, 0), (i, 1) and so on. This relies on the first index
        // running fastest in the matrix's storage.
        xrayc::mthSplineLE<double>(ideal.data(), av.data(), n, one, P.m_tStartY, P.m_tIncY, nty,
                                   ntx, P.m_xLookup.data() + i);
        for (double& u : ideal) u -= 1.0;
        xrayc::mthSplineLE<double>(ideal.data(), bv.data(), n, one, P.m_tStartY, P.m_tIncY, nty,
                                   ntx, P.m_yLookup.data() + i);
    }

    // 4. The from-raw table is the numerical inverse at every node.
    P.isEnabled(true);
    for (int j = 0; j < nty; ++j)
        for (int i = 0; i < ntx; ++i) {
            double qx, qy;
            P.inverseInterpolate(P.m_tStartX + i * P.m_tIncX, P.m_tStartY + j * P.m_tIncY, C, R,
                                 &qx, &qy);
            // Every node is written, so the from-raw table needs no identity fill first. Both
            // tables of a tile are laid out by init with the same arguments, so the indices and
            // node positions of P hold for Q too.
            Q.m_xLookup.az(i, j) = qx;
            Q.m_yLookup.az(i, j) = qy;
        }
}

// Writes one direction's tables as text with plotting commands: a header, every node as a record,
// the grid lines if the grid is small enough, and last the observed fiducials. Returns 0 or the
// first write error. The caller opens and closes the file.
int SpaTables::printTables(xrayc::XCFile& f, const std::string& title, double sigthresh, bool bFrom,
                           bool bNoBad) const {
    PlotWriter w(f);
    const SpaIndexedSpots& sp = m_spots;
    const std::vector<SpaLookup>& tabs = bFrom ? m_frRaw : m_toRaw;
    const int NX = std::max(1, m_phys.m_nXMosaic), NY = std::max(1, m_phys.m_nYMosaic);
    const int ntx = m_toRaw[0].nTableX(), nty = m_toRaw[0].nTableY();
    const int W = NX * ntx, H = NY * nty;
    // Node quality can be taken from the fiducials only when there is exactly one fiducial per
    // node. Otherwise bNoBad has no effect and each node is written with sigthresh as its quality.
    const bool match = sp.nFiducialCols() == W && sp.nFiducialRows() == H;
    const int c0 = sp.iorigcols(), r0 = sp.iorigrows();
    // Turns y over, so that the file counts it from the bottom of the frame, as readIndexFile
    // expects. In a 512-row frame y = 0 is written as 511.
    const double ymax = m_nSpaRows - 1;

    // quality of the composite node (zero-based column, row); false when it is left out
    auto quality = [&](int cn, int rn, double* q) {
        *q = sigthresh;
        if (bNoBad && match) {
            *q = sp.sigmas(c0 + cn, r0 + rn);
            if (*q < sigthresh) return false;
        }
        return true;
    };
    auto node = [&](int cn, int rn, double* x, double* y) {
        // Splits a composite index into tile and node. With 37 nodes per tile, column 40 is node 3
        // of tile column 1.
        const size_t k = static_cast<size_t>(cn / ntx + (rn / nty) * NX);
        if (k >= tabs.size()) return false;
        const SpaLookup& t = tabs[k];
        const int i = cn % ntx, j = rn % nty;
        if (i >= t.nTableX() || j >= t.nTableY()) return false;
        *x = t.m_xLookup.az(i, j);
        *y = t.m_yLookup.az(i, j);
        return true;
    };

    w.put("!" + title + " \n");
    w.put(xrayc::strPrintf("!DISTANCE(cm)=%10.2f \n", sp.distance()));
    w.put("!FLOOD=" + sp.floodname() + " \n");
    // All eight numbers, in the order readIndexFile takes them, as version 9 demands. The last two
    // are made odd: 63 stays 63, 62 becomes 63, and a set without fiducials gives 1 rather than 0,
    // which the reader would refuse.
    w.put(xrayc::strPrintf("!FRAMESIZE=%5i %5i %5i %5i %5i %5i %5i %5i \n", sp.nSpaFrameYPixels(),
                           sp.nSpaFrameXPixels(), sp.nytiles(), sp.nxtiles(), sp.nysubtable(),
                           sp.nxsubtable(), 2 * (sp.nFiducialRows() / 2) + 1,
                           2 * (sp.nFiducialCols() / 2) + 1));
    w.put(xrayc::strPrintf("!VERSION %d \n", 9));
    w.put("!@!A 0 .96 " + title + " \n");
    w.put("!@!V 0 0 1 .95 \n");
    w.put("!@!M+ \n");
    w.put("!@!S0 \n");
    w.put(std::string(plotLimits(std::max(sp.nSpaFrameYPixels(), sp.nSpaFrameXPixels()))) + " \n");
    w.put("!@!G0 \n");

    double x, y, q;
    for (int rn = 0; rn < H; ++rn)
        for (int cn = 0; cn < W; ++cn)
            if (quality(cn, rn, &q) && node(cn, rn, &x, &y))
                w.put(xrayc::strPrintf("%11.3f %11.3f %11.3f %4d %4d \n", x, ymax - y, q, cn + 1,
                                       rn + 1));

    // Grid lines are left out for large grids: a single tile of 56 x 56 nodes gets them, 2 x 2
    // tiles of 37 make 74 and do not. The nodes are listed twice, first row by row and then column
    // by column, for the two families of lines.
    if (W < 65 && H < 65) {
        w.put("!@!P \n");
        w.put("!@!M \n");
        w.put("!@!SD \n");
        for (int rn = 0; rn < H; ++rn) {
            for (int cn = 0; cn < W; ++cn)
                if (quality(cn, rn, &q) && node(cn, rn, &x, &y))
                    w.put(xrayc::strPrintf("%13.5f %13.5f \n", x, ymax - y));
            w.put("!@!P \n");
        }
        for (int cn = 0; cn < W; ++cn) {
            for (int rn = 0; rn < H; ++rn)
                if (quality(cn, rn, &q) && node(cn, rn, &x, &y))
                    w.put(xrayc::strPrintf("%13.5f %13.5f \n", x, ymax - y));
            w.put("!@!P \n");
        }
    }
    w.put("!@!P \n");
    w.put("!@!MX \n");
    w.put("!@!S0 \n");
    // Observed positions, not nodes. Fiducials filled in by extrapolation pass this test at a
    // threshold of 0.1, because their quality is 0.101. Without fiducials the loops do nothing.
    for (int iy = r0; iy < r0 + sp.nFiducialRows(); ++iy)
        for (int ix = c0; ix < c0 + sp.nFiducialCols(); ++ix)
            if (sp.sigmas(ix, iy) > sigthresh)
                w.put(xrayc::strPrintf("%13.5f %13.5f \n", sp.x(ix, iy), ymax - sp.y(ix, iy)));
    return w.status();
}

// ---------------------------------------------------------------------------------------
// Module functions

namespace {
// The module's state: the current spatial tables, written by spaTablesInit and by the callers
// of spaTables() that load or set them.
struct SpaState {
    SpaTables mSpatialTables;
};
SpaState s_spa;
}  // namespace

// Gives access to the module's single set of tables. The pointer is never null and stays valid
// while the program runs; the caller must not delete it. The set is shared, not one per thread.
SpaTables* spaTables() {
    return &s_spa.mSpatialTables;
}

// Lays out the shared tables for a given frame and tile arrangement and leaves them disabled, so
// they must be loaded or built afterwards. The arguments name rows and y tiles first, while
// setUpMosaic takes x before y.
void spaTablesInit(int nsparows, int nspacols, int nytiles, int nxtiles) {
    // A copy, so that setting up the mosaic here does not alter the current detector's own record.
    PhysChar p = *physCurrentDetector();
    // One tile would need an array of no elements, whose data() may be null. Holding at least one
    // zero gives setUpMosaic a valid pointer in that case too.
    const std::vector<float> xg(std::max(1, nxtiles - 1), 0.0f);
    const std::vector<float> yg(std::max(1, nytiles - 1), 0.0f);
    p.setUpMosaic(nxtiles, nytiles, nspacols, nsparows, xg.data(), yg.data());
    spaTables()->init(p, nsparows, nspacols);
}
