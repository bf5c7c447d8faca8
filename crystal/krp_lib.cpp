#include "crystal/krp_lib.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "geometry/geo_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "KRP";
const int FacilityNumber = 2007;
const int DbgLevel = 10;

// A line counts up to 148 characters; the rest of a longer line is skipped.
constexpr int kLineRoom = 149;

std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// What one number of a card may hold. Where the design gives no range, the bound is a choice:
// wide enough for any real experiment, narrow enough that no later step meets a value that
// makes no sense (an angle of 1e21 degrees, a negative distance).
struct Field {
    enum Extra {
        None,
        NotGiven,     // -9999, the file's not-given marker, is taken too
        NotPositive,  // 0 or below (down to -9999) means not given
    };
    const char* name;
    double lo, hi;
    Extra extra = None;

    bool holds(double v) const {
        if (v >= lo && v <= hi) return true;
        if (extra == NotGiven) return v == KRP_FNOTGIVEN;
        return extra == NotPositive && v <= 0.0 && v >= KRP_FNOTGIVEN;
    }
    std::string range() const {
        std::string t = num(lo) + " to " + num(hi);
        if (extra == NotGiven) t += " or -9999";
        if (extra == NotPositive) t += " or -9999 to 0";
        return t;
    }
};

// The line a card came from, for the errors about its values.
struct Where {
    std::string file;
    int line = 0;
    std::string key;
};

// Where an error of a card's line lies, appended to the family's message.
std::string at(const Where& w) {
    return " in KRP file " + w.file + ", line " + std::to_string(w.line);
}
// The file ended where a line was still needed.
std::string atEnd(const Where& w) {
    return " in KRP file " + w.file + ", at its end after line " + std::to_string(w.line);
}

class KRPErr : public xrayc::XCErr {
  public:
    KRPErr(int ifacil, int ier, int line, const std::string& msg)
        : xrayc::XCErr(ifacil, ier, msg, Facility, line, DbgLevel) {}
};

class KRPFamErr : public KRPErr {
  public:
    KRPFamErr(int ier, int line, const std::string& msg) : KRPErr(FacilityNumber, ier, line, msg) {}
};

class KRPErrRead : public KRPFamErr {
  public:
    KRPErrRead(int line, const std::string& key, const std::string& place)
        : KRPFamErr(2, line, "Error reading line starting with " + key + place) {}
};

class KRPErrShort : public KRPFamErr {
  public:
    KRPErrShort(int line, const std::string& key, const std::string& place)
        : KRPFamErr(3, line, "KRP line too short, starting with " + key + place) {}
};

class KRPErrFrameSize : public KRPFamErr {
  public:
    KRPErrFrameSize(int line, const std::string& place)
        : KRPFamErr(4, line, "Bad frame size read from KRP file : ADPAR" + place) {}
};

class KRPErrMissing : public KRPFamErr {
  public:
    KRPErrMissing(int line, const std::string& key, const std::string& place)
        : KRPFamErr(5, line, "Line missing from KRP file: " + key + place) {}
};

class KRPErrSpatial : public KRPFamErr {
  public:
    KRPErrSpatial(int line, int dataLine, const std::string& place)
        : KRPFamErr(6, line, text(dataLine) + place) {}

  private:
    static std::string text(int n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%05d", n);
        return std::string("KRP spatial table overflow at data line# ") + buf;
    }
};

class KRPErrQVecElements : public KRPFamErr {
  public:
    KRPErrQVecElements(int line, const std::string& key, const std::string& place)
        : KRPFamErr(7, line, "Error reading " + key + "\nQ-vector must have 3 elements" + place) {}
};

class KRPErrLatVecElements : public KRPFamErr {
  public:
    KRPErrLatVecElements(int line, const std::string& key, const std::string& place)
        : KRPFamErr(8, line,
                    "Error reading " + key +
                        "\nLattice vector must have 6 elements (append zeros for unused MNP)" +
                        place) {}
};

class KRPErrNumLatVecs : public KRPFamErr {
  public:
    KRPErrNumLatVecs(int line, const std::string& key, const std::string& place)
        : KRPFamErr(9, line,
                    "Error reading " + key + "\nToo many lattice vectors (32 max)" + place) {}
};

class KRPErrNumQVecs : public KRPFamErr {
  public:
    KRPErrNumQVecs(int line, const std::string& key, const std::string& place)
        : KRPFamErr(10, line, "Error reading " + key + "\nToo many Q-vectors (3 max)" + place) {}
};

class KRPErrWInvElements : public KRPFamErr {
  public:
    KRPErrWInvElements(int line, const std::string& key, const std::string& place)
        : KRPFamErr(11, line,
                    "Error reading " + key +
                        "\nWINV must have 3+d elements/row where d is number of q-vectors "
                        "(1-3))" +
                        place) {}
};

class KRPErrWInvRows : public KRPFamErr {
  public:
    KRPErrWInvRows(int line, const std::string& key, const std::string& place)
        : KRPFamErr(12, line,
                    "Error reading " + key +
                        "\nWINV must have 3+d rows where d is number of q-vectors (1-3))" + place) {
    }
};

class KRPErrWInvTooMany : public KRPFamErr {
  public:
    KRPErrWInvTooMany(int line, const std::string& key, const std::string& place)
        : KRPFamErr(13, line,
                    "Error reading " + key + "\nToo many WINV matrices (3 maximum = 4 subsystems)" +
                        place) {}
};

class KRPErrWInvEOF : public KRPFamErr {
  public:
    KRPErrWInvEOF(int line, const std::string& key, const std::string& place)
        : KRPFamErr(14, line, "Error reading " + key + "\nEarly EOF encountered" + place) {}
};

class KRPErrSampRange : public KRPFamErr {
  public:
    KRPErrSampRange(int line, const std::string& place)
        : KRPFamErr(15, line,
                    "Error reading : SMAP\nSample number too large in sample map" + place) {}
};

class KRPErrSampNeg : public KRPFamErr {
  public:
    KRPErrSampNeg(int line, const std::string& place)
        : KRPFamErr(16, line, "Error reading SMAP\nAll samples 'unwanted' in sample map" + place) {}
};

class KRPBadKRPList : public KRPFamErr {
  public:
    explicit KRPBadKRPList(int line) : KRPFamErr(18, line, "Can't interpret KRP filename list") {}
};

class KRPBadSMap : public KRPFamErr {
  public:
    KRPBadSMap(int line, const std::string& name)
        : KRPFamErr(19, line, "Can't read sample map from " + name) {}
};

class KRPNoSMap : public KRPFamErr {
  public:
    KRPNoSMap(int line, const std::string& name)
        : KRPFamErr(20, line, "Can't find sample map (SMAP) in " + name) {}
};

class KRPShortSMap : public KRPFamErr {
  public:
    explicit KRPShortSMap(int line) : KRPFamErr(21, line, "Under-allocated sample map") {}
};

class KRPSMapMatch : public KRPFamErr {
  public:
    KRPSMapMatch(int line, const std::string& first, const std::string& other)
        : KRPFamErr(22, line, "Sample maps don't match in files " + first + "," + other) {}
};

// A number of a card that does not convert cleanly, is not finite, does not fit its type or
// lies outside its field's range.
class KRPErrValue : public KRPFamErr {
  public:
    KRPErrValue(int line, const Where& w, int item, const Field& f, const std::string& text,
                const std::string& why)
        : KRPFamErr(23, line,
                    "Bad value in KRP file " + w.file + ", line " + std::to_string(w.line) +
                        " starting with " + w.key + ": item " + std::to_string(item) + " (" +
                        f.name + ") \"" + text + "\" " + why) {}
};

// A line holding a NUL byte, which would cut the line's values there.
class KRPErrNul : public KRPFamErr {
  public:
    KRPErrNul(int line, const Where& w, int col)
        : KRPFamErr(26, line,
                    "NUL byte in KRP file " + w.file + ", line " + std::to_string(w.line) +
                        ", column " + std::to_string(col)) {}
};

// An error of the system, with its number as the code.
KRPErr sysErr(int err, int line, const std::string& name, const std::string& tail = "") {
    return KRPErr(0, err, line, std::string(std::strerror(err)) + ": " + name + tail);
}

// The next line of a parameter file into line (kLineRoom bytes), counted in w for the errors;
// 0, or -1 at the end of the file. A line holding a NUL byte is refused.
int nextLine(xrayc::XCFile& f, char* line, Where& w) {
    int n = 0;
    const int st = f.getlineDi(line, kLineRoom, &n);
    // A failing read is the system's error at the line it stopped on: taken as the end of the
    // file, it would be blamed on a card missing or cut short.
    if (st > 0) throw sysErr(st, __LINE__, w.file, ", line " + std::to_string(w.line + 1));
    if (st != 0) return st;
    ++w.line;
    if (const int pos = xrayc::strFindNul(line, static_cast<size_t>(n)); pos >= 0)
        throw KRPErrNul(__LINE__, w, pos + 1);
    return 0;
}

// An orientation matrix whose rows are not independent: no cell, and nothing can invert it.
class KRPErrSingular : public KRPFamErr {
  public:
    explicit KRPErrSingular(int line, const Where& w)
        : KRPFamErr(25, line,
                    "Singular orientation matrix in KRP file " + w.file + ", line " +
                        std::to_string(w.line) + " starting with " + w.key) {}
};

// A value the writer cannot put in its columns so that the reader gets it back.
class KRPErrWriteValue : public KRPFamErr {
  public:
    KRPErrWriteValue(int line, const std::string& key, int item, const char* name,
                     const std::string& value, const std::string& file)
        : KRPFamErr(24, line,
                    "Value exceeds KRP output format; card,item,value,file= " + key + "," +
                        std::to_string(item) + " (" + name + ")," + value + "," + file),
          m_key(key),
          m_item(item),
          m_name(name),
          m_value(value),
          m_src(line) {}
    // The same error naming the file as the caller gave it rather than its temporary.
    KRPErrWriteValue forFile(const std::string& file) const {
        return KRPErrWriteValue(m_src, m_key, m_item, m_name, m_value, file);
    }

  private:
    std::string m_key;
    int m_item;
    const char* m_name;
    std::string m_value;
    int m_src;
};

// The range errors of the design keep their texts; the value and its place follow.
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

// ---- card table ---------------------------------------------------------------------

enum Card {
    FILEID = 0,
    SITEID,
    TITLE,
    CHEM,
    CELL,
    CELLSD,
    ORT1,
    ORT2,
    ORT3,
    SOURCE,
    LIMITS,
    MORPH,
    DNSMET,
    CCOLOR,
    CSIZE,
    ADPAR,
    ADCOR,
    ZEROS,
    SMAP,
    BRAVAIS,
    MOSAIC,
    SYMM,
    ZENTOV,
    ZENTTD,
    ZENTGL,
    QVEC,
    LATVEC,
    WINV,
    REF2K,
    REF1K,
    REF05,
    REF1,
    REF5,
    DATA,
    FACE,
    REF15,
    REF8K = 47,
    ZENTMC = 139
};

constexpr int kGroupFirst = 48;
constexpr int kGroupSize = 13;
// Cards 0 to 16 are required in every file, the first seven of each numbered group for
// every component beyond the first.
constexpr int kLastRequired = ADCOR;
constexpr int kGroupRequired = 7;

const char* const kBaseKeys[48] = {
    "FILEID", "SITEID", "TITLE",  "CHEM",    "CELL",   "CELLSD", "ORT1",   "ORT2",
    "ORT3",   "SOURCE", "LIMITS", "MORPH",   "DNSMET", "CCOLOR", "CSIZE",  "ADPAR",
    "ADCOR",  "ZEROS",  "SMAP",   "BRAVAIS", "MOSAIC", "SYMM",   "ZENTOV", "ZENTTD",
    "ZENTGL", "QVEC",   "LATVEC", "WINV",    "REF2K",  "REF1K",  "REF05",  "REF1",
    "REF5",   "DATA",   "FACE",   "REF15",   "REF25",  "REF3K",  "REF35",  "REF4K",
    "REF45",  "REF5K",  "REF55",  "REF6K",   "REF65",  "REF7K",  "REF75",  "REF8K"};
// The numbered group, n in place of the digit, and the unnumbered card each one stands for.
const char* const kGroupKeys[kGroupSize] = {"ORT1", "ORT2",   "ORT3",   "ADCOR",  "ZEROS",
                                            "CELL", "CELLSD", "BRAVAI", "MOSAIC", "SYMM",
                                            "QVEC", "LATVEC", "WINV"};
const int kGroupBase[kGroupSize] = {ORT1,    ORT2,   ORT3, ADCOR, ZEROS,  CELL, CELLSD,
                                    BRAVAIS, MOSAIC, SYMM, QVEC,  LATVEC, WINV};

struct CardTable {
    std::string key[KRP_NCARDS];  // seven characters, padded with blanks
    bool seven[KRP_NCARDS] = {};  // the seventh character decides too
    CardTable() {
        auto pad = [](std::string s) {
            s.resize(7, ' ');
            return s;
        };
        for (int k = 0; k < 48; ++k) key[k] = pad(kBaseKeys[k]);
        for (int n = 2; n <= 8; ++n)
            for (int j = 0; j < kGroupSize; ++j)
                key[kGroupFirst + kGroupSize * (n - 2) + j] =
                    pad(std::string(kGroupKeys[j]) + char('0' + n));
        key[ZENTMC] = pad("ZENTMC");
        for (int k = 0; k < KRP_NCARDS; ++k)
            for (int m = 0; m < KRP_NCARDS; ++m)
                if (m != k && key[k].compare(0, 6, key[m], 0, 6) == 0) seven[k] = true;
    }
};

const CardTable& cards() {
    static const CardTable t;
    return t;
}

// The unnumbered card a numbered card stands for.
int baseCard(int card) {
    if (card >= kGroupFirst && card < kGroupFirst + 7 * kGroupSize)
        return kGroupBase[(card - kGroupFirst) % kGroupSize];
    return card;
}

bool sameNoCase(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (a[i] == '\0' || b[i] == '\0') return a[i] == b[i];
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

int matchCard(const char* line) {
    if (std::strlen(line) < 6) return -1;
    const CardTable& t = cards();
    for (int k = 0; k < KRP_NCARDS; ++k) {
        if (!sameNoCase(line, t.key[k].c_str(), 6)) continue;
        if (t.seven[k] && std::toupper(static_cast<unsigned char>(line[6])) != t.key[k][6])
            continue;
        return k;
    }
    return -1;
}

char firstNonBlank(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    return *line;
}

// The numbers of the cards. Angles are degrees, lengths Angstrom, distances cm, positions
// frame pixels.
constexpr double kInt = std::numeric_limits<int>::max();
constexpr double kAnyReal = std::numeric_limits<float>::max();  // finite in single precision
constexpr double kTurn = 360;     // angles, zeros and theta: a turn either way
constexpr double kScan = 720;     // scan limits: omega minus 2-theta spans up to two turns
constexpr double kAxis = 1e4;     // cell axes: far above any crystal's
constexpr double kVolume = 1e12;  // kAxis cubed
constexpr double kOrt = 1e3;      // orientation elements (reciprocal axes of cells down to 1e-3)
constexpr double kPixels = 1e5;   // beam centres and their corrections: a dozen frames away
constexpr double kCm = 1e3;       // distances and their corrections
constexpr double kTrans = 1e4;    // crystal translations
constexpr double kFrac = 100;     // Q-vectors, centring vectors, W(inv) elements: fractions
constexpr double kFrameMax = 8192;

const Field fAnyInt{"integer", -kInt - 1, kInt};
const Field fCount{"count", 0, kInt};
const Field fCell[7] = {{"a", 0, kAxis},       {"b", 0, kAxis},  {"c", 0, kAxis},
                        {"alpha", 0, 180},     {"beta", 0, 180}, {"gamma", 0, 180},
                        {"volume", 0, kVolume}};
const Field fCellSD[7] = {{"s.u. of a", 0, kAxis},       {"s.u. of b", 0, kAxis},
                          {"s.u. of c", 0, kAxis},       {"s.u. of alpha", 0, 180},
                          {"s.u. of beta", 0, 180},      {"s.u. of gamma", 0, 180},
                          {"s.u. of volume", 0, kVolume}};
const Field fOrt[3] = {
    {"column 1", -kOrt, kOrt}, {"column 2", -kOrt, kOrt}, {"column 3", -kOrt, kOrt}};
// X-ray wavelengths from hard synchrotron beams to the softest anodes.
const Field fWave{"mean wavelength", 0.01, 10};
const Field fSource[6] = {fWave,
                          {"alpha-1 wavelength", 0.01, 10, Field::NotPositive},
                          {"alpha-2 wavelength", 0.01, 10, Field::NotPositive},
                          {"alpha-1 to alpha-2 ratio", 0, 100},
                          {"kV", 0, 1000},
                          {"mA", 0, 1e4}};
const Field fLimits[10] = {
    {"2-theta min", -kScan, kScan},      {"2-theta max", -kScan, kScan},
    {"omega min", -kScan, kScan},        {"omega max", -kScan, kScan},
    {"phi min", -kScan, kScan},          {"phi max", -kScan, kScan},
    {"chi min", -kScan, kScan},          {"chi max", -kScan, kScan},
    {"omega-2theta min", -kScan, kScan}, {"omega-2theta max", -kScan, kScan}};
const Field fAdpar[5] = {{"x-centre", -kPixels, kPixels},
                         {"y-centre", -kPixels, kPixels},
                         {"distance", 0.1, kCm},
                         {"frame rows", -kInt - 1, kInt},
                         {"frame columns", -kInt - 1, kInt}};
const Field fAdcor[6] = {{"x-centre correction", -kPixels, kPixels},
                         {"y-centre correction", -kPixels, kPixels},
                         {"distance correction", -kCm, kCm},
                         {"pitch", -kTurn, kTurn},
                         {"roll", -kTurn, kTurn},
                         {"yaw", -kTurn, kTurn}};
const Field fZeros[6] = {{"2-theta zero", -kTurn, kTurn},    {"omega zero", -kTurn, kTurn},
                         {"chi zero", -kTurn, kTurn},        {"translation x", -kTrans, kTrans},
                         {"translation y", -kTrans, kTrans}, {"translation z", -kTrans, kTrans}};
const Field fSample{"sample number", -kInt - 1, kInt};
const Field fMosaic[2] = {{"in-plane mosaicity", 0, 90, Field::NotGiven},
                          {"through-plane mosaicity", 0, 90, Field::NotGiven}};
const Field fVec{"component", -kFrac, kFrac};
const Field fTheta{"theta", -kTurn, kTurn};
const Field fFracObs{"fraction observed", 0, kFrac};
const Field fMicrons{"error in microns", 0, kAnyReal};
const Field fAnyReal{"value", -kAnyReal, kAnyReal};
const Field fSpaVersion{"version", 0, 100};
const Field fSpaCentre{"centre", -kPixels, kPixels};
const Field fSpaDist{"distance", 0, kCm};
const Field fSpaEntries{"entries per table", 0, 1 << 20};  // a table of 16 MB at most
const Field fSpaFrame{"frame size", 0, 65536, Field::NotGiven};
const Field fSpaCells{"tiles or cells", 0, 4096, Field::NotGiven};
const Field fSpaValue{"table value", -kInt - 1, kInt};
const Field fPRSize{"frame size", 1, kFrameMax};

// Free-format fields of a card from a given column, read one at a time; a field that does
// not convert ends the reading. A field that converts must be a clean number of its type
// within its field's range, else the error names the line, the card and the item.
class Scan {
  public:
    // item: the number of the first field, when the line holds fields before col
    Scan(const char* line, int col, const Where* where = nullptr, int item = 1)
        : m_p(line), m_where(where), m_item(item - 1) {
        for (int i = 0; i < col && *m_p; ++i) ++m_p;
    }
    bool real(float* v, const Field& f = fAnyReal) {
        skip();
        ++m_item;
        char* e = nullptr;
        const double d = std::strtod(m_p, &e);
        if (e == m_p) return false;
        const std::string text = token(e);
        if (!ends(e) || text.find_first_of("xX") != std::string::npos)
            bad(f, text, "is not a number");
        if (std::isnan(d) || (std::isinf(d) && text.find_first_of("nN") != std::string::npos))
            bad(f, text, "is not finite");
        if (!(std::fabs(d) <= kAnyReal)) bad(f, text, "does not fit a single-precision real");
        const float r = static_cast<float>(d);
        if (!f.holds(r)) bad(f, text, "is outside " + f.range());
        m_p = e;
        *v = r;
        return true;
    }
    bool integer(int* v, const Field& f = fAnyInt) {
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
    bool word(std::string* w, size_t maxlen = std::string::npos) {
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
    // n reals, all of field f or each of its own (fs[k]).
    int reals(float* v, int n, const Field* fs = nullptr, const Field& f = fAnyReal) {
        int k = 0;
        while (k < n && real(&v[k], fs ? fs[k] : f)) ++k;
        return k;
    }
    int ints(int* v, int n, const Field& f = fAnyInt) {
        int k = 0;
        while (k < n && integer(&v[k], f)) ++k;
        return k;
    }
    int words(std::string* w, int n, size_t maxlen = std::string::npos) {
        int k = 0;
        while (k < n && word(&w[k], maxlen)) ++k;
        return k;
    }
    // Mixed fields: 'i' an int, 'r' a real, each with its range; the count read.
    struct Item {
        char type;
        void* p;
        const Field& f;
    };
    int fields(std::initializer_list<Item> list) {
        int k = 0;
        for (const Item& it : list) {
            const bool ok = it.type == 'i' ? integer(static_cast<int*>(it.p), it.f)
                                           : real(static_cast<float*>(it.p), it.f);
            if (!ok) break;
            ++k;
        }
        return k;
    }

  private:
    void skip() {
        while (std::isspace(static_cast<unsigned char>(*m_p))) ++m_p;
    }
    // A number ends at a blank, the end of the line or the sign of the next number, as the
    // writer's columns may put two numbers side by side ("512-9999").
    static bool ends(const char* e) {
        return *e == '\0' || std::isspace(static_cast<unsigned char>(*e)) || *e == '-' || *e == '+';
    }
    // The text of the field: what converted and whatever sticks to it.
    std::string token(const char* e) const {
        const char* t = e;
        while (*t && !std::isspace(static_cast<unsigned char>(*t))) ++t;
        return std::string(m_p, std::max(t, e));
    }
    [[noreturn]] void bad(const Field& f, const std::string& text, const std::string& why) const {
        static const Where none;
        throw KRPErrValue(__LINE__, m_where ? *m_where : none, m_item, f, text, why);
    }
    const char* m_p;
    const Where* m_where;
    int m_item;
};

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

// ---- tables ----------------------------------------------------------------------------

const char* const mCrySys[9] = {"Triclinic",
                                "Monoclinic(c-unique)",
                                "Monoclinic(b-unique)",
                                "Monoclinic(a-unique)",
                                "Orthorhombic",
                                "Tetragonal",
                                "Hexagonal",
                                "Rhombohedral",
                                "Cubic"};
// "RR" (rhombohedral on rhombohedral axes) and "X" (general centring) let codes 7 and 8
// survive a write and a read.
const char* const mCentering[9] = {"P", "A", "B", "C", "F", "I", "RO", "RR", "X"};

struct Anode {
    const char* name;
    float mean, alpha1, alpha2;
};
const Anode mTarget[5] = {{"CU", 1.541838f, 1.540562f, 1.54439f},
                          {"MO", 0.71073f, 0.7093f, 0.71359f},
                          {"AG", 0.560871f, 0.5594075f, 0.563798f},
                          {"FE", 1.937355f, 1.936042f, 1.93998f},
                          {"CR", 2.291002f, 2.2897f, 2.293606f}};

int textToNum(const std::string& text, const char* const* table, int n, int first, int none) {
    for (int k = 0; k < n; ++k) {
        const size_t len = std::strlen(table[k]);
        if (text.size() >= len && sameNoCase(text.c_str(), table[k], static_cast<int>(len)))
            return k + first;
    }
    return none;
}

// ---- writing ---------------------------------------------------------------------------

// Every line is checked; a failed write is an error of the system naming the file.
class Writer {
  public:
    explicit Writer(xrayc::XCFile& f) : m_f(f) {}
    [[gnu::format(printf, 2, 3)]] void line(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vput(fmt, ap);
        va_end(ap);
    }
    void text(const std::string& s) {
        const int rc = m_f.puts(s);
        if (rc != 0) throw sysErr(rc, __LINE__, m_f.getFilename());
    }

  private:
    void vput(const char* fmt, va_list ap) {
        va_list ap2;
        va_copy(ap2, ap);
        char buf[256];
        const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        if (n < static_cast<int>(sizeof buf)) {
            va_end(ap2);
            text(buf);
            return;
        }
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        va_end(ap2);
        big.resize(static_cast<size_t>(n));
        text(big);
    }
    xrayc::XCFile& m_f;
};

// One card line built field by field. Every number must come back from the line as the
// reader takes it (from the reader's column, blank-separated, within its field's range): a
// value that is not finite, lies outside its range or would run into the text before it is
// refused with the item named, and the finished line is read back as the final proof.
class CardLine {
  public:
    CardLine(const std::string& key, int col, const std::string& file)
        : m_key(stripTrailing(key)), m_col(col), m_file(file) {}
    CardLine& text(const std::string& t) {
        m_line += t;
        return *this;
    }
    CardLine& word(const char* fmt, const std::string& w, size_t maxlen = std::string::npos) {
        m_line += format(fmt, w.c_str());
        m_items.push_back({'w', 0.0f, 0, nullptr, maxlen});
        return *this;
    }
    CardLine& real(const char* fmt, double v, const Field& f) {
        const int item = static_cast<int>(m_items.size()) + 1;
        if (!std::isfinite(v) || !f.holds(v)) refuse(item, f, num(v));
        const std::string t = format(fmt, v);
        place(item, f, t);
        m_items.push_back({'r', static_cast<float>(std::strtod(t.c_str(), nullptr)), 0, &f, 0});
        return *this;
    }
    CardLine& integer(const char* fmt, int v, const Field& f) {
        const int item = static_cast<int>(m_items.size()) + 1;
        if (!f.holds(v)) refuse(item, f, std::to_string(v));
        place(item, f, format(fmt, v));
        m_items.push_back({'i', 0.0f, v, &f, 0});
        return *this;
    }
    // The finished line, read back as the reader would.
    const std::string& done() const {
        const Where w{m_file, 0, m_key};
        Scan sc(m_line.c_str(), m_col, &w);
        for (size_t k = 0; k < m_items.size(); ++k) {
            const Item& it = m_items[k];
            const int item = static_cast<int>(k) + 1;
            bool same = false;
            try {
                std::string s;
                float r = 0.0f;
                int i = 0;
                if (it.type == 'w') same = sc.word(&s, it.maxlen);
                if (it.type == 'r') same = sc.real(&r, *it.f) && r == it.real;
                if (it.type == 'i') same = sc.integer(&i, *it.f) && i == it.integer;
            } catch (const xrayc::XCErr&) {
            }
            if (!same)
                refuse(item, it.f ? *it.f : fAnyReal,
                       it.type == 'r'   ? num(it.real)
                       : it.type == 'i' ? std::to_string(it.integer)
                                        : "a word");
        }
        return m_line;
    }

  private:
    struct Item {
        char type;
        float real;  // as the reader gets it from the written text
        int integer;
        const Field* f;
        size_t maxlen;
    };
    template <typename T>
    static std::string format(const char* fmt, T v) {
        char buf[128];
        std::snprintf(buf, sizeof buf, fmt, v);
        return buf;
    }
    // A number must start at or after the reader's column and be parted from the text
    // before it by a blank, or by its sign when a number precedes it.
    void place(int item, const Field& f, const std::string& t) {
        const size_t lead = t.find_first_not_of(' ');
        const size_t at = m_line.size() + (lead == std::string::npos ? t.size() : lead);
        const bool parted =
            lead > 0 || m_line.empty() || m_line.back() == ' ' ||
            ((t[0] == '-' || t[0] == '+') && !m_items.empty() && m_items.back().type != 'w');
        if (at < static_cast<size_t>(m_col) || !parted) refuse(item, f, stripTrailing(t));
        m_line += t;
    }
    [[noreturn]] void refuse(int item, const Field& f, const std::string& value) const {
        throw KRPErrWriteValue(__LINE__, m_key, item, f.name, value, m_file);
    }
    std::string m_key;
    int m_col;
    std::string m_file;
    std::string m_line;
    std::vector<Item> m_items;
};

// A text written as one word: blanks become "_" and an empty text the image's default "?",
// so the reader finds exactly one word where the writer put one.
std::string asWord(const std::string& s) {
    std::string t = stripTrailing(s);
    size_t lead = 0;
    while (lead < t.size() && t[lead] == ' ') ++lead;
    t.erase(0, lead);
    if (t.empty()) return "?";
    for (char& c : t)
        if (c == ' ' || c == '\t') c = '_';
    return t;
}

const char* axisFmt(bool five) {
    return five ? "%10.5f" : "%10.4f";
}

bool fiveDecimals(const float* sd) {
    for (int k = 0; k < 3; ++k)
        if (sd[k] > 0.0f && sd[k] < 0.0001f) return true;
    return false;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------

KRP::KRP() {
    init();
}

void KRP::copy(const KRP& other) {
    if (this != &other) *this = other;
}

void KRP::init() {
    m_bFilledFromPR = false;
    m_bHasSMAP = false;
    m_nComponents = 1;
    m_nSamples = 1;
    for (int i = 0; i < KRP_MAXSAMP; ++i) {
        m_bHasSymm[i] = false;
        m_nQVec[i] = 0;
        m_nLatVec[i] = 0;
        m_maxSubsystem[i] = 0;
        m_iCrySys[i] = i == 0 ? 1 : KRP_NOTGIVEN;
        m_iLattice[i] = i == 0 ? 0 : KRP_NOTGIVEN;
        m_fMosaicIP[i] = i == 0 ? 1.5f : KRP_FNOTGIVEN;
        m_fMosaicTP[i] = i == 0 ? 0.5f : KRP_FNOTGIVEN;
        m_sLaue[i] = i == 0 ? "1-" : "-9999";
        m_sPointGp[i] = i == 0 ? "1" : "-9999";
    }
    std::memset(m_faQVec, 0, sizeof m_faQVec);
    std::memset(m_faLatVec, 0, sizeof m_faLatVec);
    std::memset(m_faWInv, 0, sizeof m_faWInv);
    m_sProgram = "?";
    m_sVersion = "0.0";
    m_sKRPVer = "4.0";
    xrayc::timGetAsAscii(true, false, &m_sDate, true);
    xrayc::timGetAsAscii(false, true, &m_sTime);
    m_sCrystalID = "Unknown";
    m_sUser = "Unknown";
    m_sSite = "Unknown";
    m_sTitle = "Default KRP";
    m_sChem = "?";
    for (int c = 0; c < KRP_MAXCOMP; ++c) {
        m_iMap[c] = 1;
        const float cell[6] = {10, 10, 10, 90, 90, 90};
        for (int k = 0; k < 6; ++k) {
            m_faCell[c][k] = cell[k];
            m_faCellSD[c][k] = 0.01f;
            m_faDetPar[c][k] = 0;
        }
        m_fVol[c] = 1000.0f;
        m_fVolSD[c] = 1.7320508f;
        for (int k = 0; k < 9; ++k) m_faOrt[c][k] = k % 4 == 0 ? 0.05f : 0.0f;
        m_fTthZero[c] = m_fOmgZero[c] = m_fChiZero[c] = 0;
        m_faTrans[c][0] = m_faTrans[c][1] = m_faTrans[c][2] = 0;
    }
    m_sTarget = "Mo";
    m_fAlphaBar = 0.71073f;
    m_fAlpha1 = 0.7093f;
    m_fAlpha2 = 0.71359f;
    m_fAlphaRatio = 2.0f;
    m_fKv = 50;
    m_fMa = 40;
    m_fTthMin = -85;
    m_fTthMax = 30;
    m_fOmgMin = m_fOmgMax = m_fPhiMin = m_fPhiMax = m_fChiMin = m_fChiMax = 0;
    m_fOmMTtMin = -193.5f;
    m_fOmMTtMax = 13.5f;
    m_sMorph = m_sDnsMet = m_sCColor = "?";
    m_sCSize1 = m_sCSize2 = m_sCSize3 = m_sDensity = m_sTemp = "?";
    m_fXCen = m_fYCen = 256;
    m_fDist = 5.0f;
    m_iFrameRows = m_iFrameCols = 512;
    for (int i = 0; i < KRP_NCIF; ++i) {
        m_CIF[i] = KrpCIF();
        m_CIF[i].m_icomp = i > 8 ? 1 : 0;
        m_CIF[i].m_iinfile = i > 8 ? i - 8 : 0;
    }
    m_iZentTdNRefl = 0;
    m_fZentTdThMin = m_fZentTdThMax = m_fZentTdSlope = m_fZentTdInt = m_fZentTdMax = 0;
    m_pFaceArray.clear();
    m_pReflArray.clear();
    m_pSpinLines.clear();
    newSpatial("Unknown", "Unknown", 6.0f, 256, 256, 5.0f, 0, 512, 512, 1, 1, 56, 56);
}

// ---- accessors ---------------------------------------------------------------------------

void KRP::setNumComponents(int n) {
    m_nComponents = n < 1 ? 1 : n > KRP_MAXCOMP ? KRP_MAXCOMP : n;
}

void KRP::setNumSamples(int n) {
    m_nSamples = n < 1 ? 1 : n > KRP_MAXSAMP ? KRP_MAXSAMP : n;
}

int KRP::getLine(const std::vector<std::string>& v, int i, std::string* out) {
    if (i < 0 || i >= static_cast<int>(v.size())) {
        out->clear();
        return -1;
    }
    *out = v[static_cast<size_t>(i)];
    return 0;
}

int KRP::setQVec(const float* v, int s) {
    s = ix(s);
    if (m_nQVec[s] >= KRP_MAXQVEC) return -1;
    put(m_faQVec[s][m_nQVec[s]++], v, 3);
    return 0;
}

int KRP::setLatVec(const float* v, int s) {
    s = ix(s);
    if (m_nLatVec[s] >= KRP_MAXLATVEC) return -1;
    put(m_faLatVec[s][m_nLatVec[s]++], v, 6);
    return 0;
}

int KRP::setWInv(const float* v, int nEl, int s) {
    s = ix(s);
    const int n = 3 + m_nQVec[s];
    if (nEl != n * n || m_maxSubsystem[s] >= KRP_MAXWINV) return -1;
    put(m_faWInv[s][m_maxSubsystem[s]++], v, nEl);
    return 0;
}

void KRP::clearQVec() {
    for (int& n : m_nQVec) n = 0;
}

void KRP::clearLatVec() {
    for (int& n : m_nLatVec) n = 0;
}

void KRP::clearWInv() {
    for (int& n : m_maxSubsystem) n = 0;
}

int KRP::getQVec(float* v, int i, int s) const {
    s = ix(s);
    if (i < 0 || i >= m_nQVec[s]) return -1;
    put(v, m_faQVec[s][i], 3);
    return 0;
}

int KRP::getLatVec(float* v, int i, int s) const {
    s = ix(s);
    if (i < 0 || i >= m_nLatVec[s]) return -1;
    put(v, m_faLatVec[s][i], 6);
    return 0;
}

int KRP::getWInv(float* v, int nEl, int iMat, int s) const {
    s = ix(s);
    const int n = 3 + m_nQVec[s];
    if (iMat < 0 || iMat > m_maxSubsystem[s] || n * n > nEl) return -1;
    if (iMat == 0) {
        for (int k = 0; k < n * n; ++k) v[k] = k % (n + 1) == 0 ? 1.0f : 0.0f;
    } else {
        put(v, m_faWInv[s][iMat - 1], n * n);
    }
    return 0;
}

namespace {

// Slot of a result record; -1 when a number lies outside 0 to 8.
int cifSlot(int isamp, int icomp, int iinfile) {
    if (isamp < 0 || isamp > 8 || icomp < 0 || icomp > 8 || iinfile < 0 || iinfile > 8) return -1;
    return iinfile > 0 ? iinfile + 8 : isamp;
}

}  // namespace

void KRP::setZentOv(int isamp, int icomp, int iinfile, int n, int n2s, float thmax, float fracobs) {
    const int slot = cifSlot(isamp, icomp, iinfile);
    if (slot < 0) return;
    KrpCIF& r = m_CIF[slot];
    r.m_isamp = isamp;
    r.m_icomp = icomp;
    r.m_iinfile = iinfile;
    r.m_iZentOvNMeas = n;
    r.m_iZentOvN2S = n2s;
    r.m_fZentOvThMax = thmax;
    r.m_fZentOvFracObs = fracobs;
}

void KRP::setZentGl(int isamp, int icomp, int iinfile, int n, float thmin, float thmax) {
    const int slot = cifSlot(isamp, icomp, iinfile);
    if (slot < 0) return;
    KrpCIF& r = m_CIF[slot];
    r.m_isamp = isamp;
    r.m_icomp = icomp;
    r.m_iinfile = iinfile;
    r.m_iZentGlNRefl = n;
    r.m_fZentGlThMin = thmin;
    r.m_fZentGlThMax = thmax;
}

void KRP::setZentMc(int isamp, int icomp, int iinfile, bool bSim, int nsim, int nrefl, double mmic,
                    double smic) {
    const int slot = cifSlot(isamp, icomp, iinfile);
    if (slot < 0) return;
    KrpCIF& r = m_CIF[slot];
    r.m_isamp = isamp;
    r.m_icomp = icomp;
    r.m_iinfile = iinfile;
    r.m_bZentMcSimESDs = bSim;
    r.m_nZentMcSim = nsim;
    r.m_nZentMcRefl = nrefl;
    r.m_fZentMcMMic = static_cast<float>(mmic);
    r.m_fZentMcSMic = static_cast<float>(smic);
}

void KRP::newSpatial(const std::string& spatial, const std::string& flood, float version,
                     float xcen, float ycen, float dist, int nspa, int framerows, int framecols,
                     int nytiles, int nxtiles, int nsubrows, int nsubcols) {
    m_sSpatial = spatial;
    m_sFlood = flood;
    m_fSpaVersion = version;
    m_fSpaXCen = xcen;
    m_fSpaYCen = ycen;
    m_fSpaDist = dist;
    m_nSpaPerTable = nspa;
    m_iSpaFrameRows = framerows;
    m_iSpaFrameCols = framecols;
    m_nSpaRowTiles = nytiles;
    m_nSpaColTiles = nxtiles;
    m_nSpaSubRows = nsubrows;
    m_nSpaSubCols = nsubcols;
    m_pSpaArray.assign(static_cast<size_t>(nspa > 0 ? 4 * nspa : 0), 0.0f);
    m_nSpaArray = 0;
}

int KRP::appendSpatialValue(float val) {
    if (m_nSpaArray >= getSpaArrayMaxSize()) return -1;
    m_pSpaArray[static_cast<size_t>(m_nSpaArray++)] = val;
    return 0;
}

float KRP::getSpatialValue(int i) const {
    if (i < 0 || i >= m_nSpaArray) return 0.0f;
    return m_pSpaArray[static_cast<size_t>(i)];
}

// ---- free functions ------------------------------------------------------------------------

std::string krpCrystalSystemToText(int code) {
    const char* t = code >= 1 && code <= 9 ? mCrySys[code - 1] : mCrySys[0];
    std::string s = t;
    s.resize(21, ' ');
    return s;
}

std::string krpLatticeCenToText(int code) {
    const char* t = code >= 0 && code <= 8 ? mCentering[code] : mCentering[0];
    std::string s = t;
    s.resize(2, ' ');
    return s;
}

int krpCrystalSystemToNum(const std::string& text) {
    return textToNum(text, mCrySys, 9, 1, 1);
}

int krpLatticeCenToNum(const std::string& text) {
    return textToNum(text, mCentering, 9, 0, 0);
}

int krp_get_component(int card) {
    if (card >= kGroupFirst && card < kGroupFirst + 7 * kGroupSize)
        return (card - kGroupFirst) / kGroupSize + 1;
    return 0;
}

// ---- reader ------------------------------------------------------------------------------

namespace {

struct Reader {
    KRP& k;
    xrayc::XCFile& f;
    int status = -1;
    Where where{f.getFilename(), 0, ""};
    Where ortWhere[KRP_MAXCOMP] = {};  // the last orientation card of each component
    Where smapWhere = {};              // the last sample-map card

    const std::string& key(int card) const { return cards().key[card]; }

    // The next line, counted for the errors; the read status.
    int get(char* line) { return nextLine(f, line, where); }
    // A scan of the current line of a card.
    Scan scan(const char* line, int col, int card) {
        where.key = key(card);
        return Scan(line, col, &where);
    }

    void raise(int c) {
        if (k.m_nComponents < c + 1) k.m_nComponents = c + 1;
    }
    void raiseSamples(int s) {
        if (k.m_nSamples < s + 1) k.m_nSamples = s + 1;
    }

    void spin(const char* first) {
        k.m_pSpinLines.emplace_back(first);
        char line[kLineRoom];
        while ((status = get(line)) == 0) k.m_pSpinLines.emplace_back(line);
    }

    void ref(int card, const char* line) {
        std::string s = line;
        if (card == REF1 || card == REF5) {
            // older form: two blanks inserted, then the key renamed
            const auto part = [&](size_t from, size_t n) {
                return from < s.size() ? s.substr(from, n) : std::string();
            };
            s = part(0, 55) + " " + part(55, 7) + " " + part(62, std::string::npos);
            // at least 57 characters now, so the key's columns are there
            if (card == REF1) {
                s[4] = 'K';
            } else {
                s[3] = '0';
                s[4] = '5';
            }
        }
        k.m_pReflArray.push_back(s);
    }

    void winv(int card, const char* line, int s) {
        const int n = 3 + k.m_nQVec[s];
        float vals[KRP_WINVSIZE + 7];
        Scan sc = scan(line, 7, card);
        if (sc.reals(vals, 7, nullptr, fVec) != n)
            throw KRPErrWInvElements(__LINE__, key(card), at(where));
        char next[kLineRoom];
        for (int row = 1; row < n; ++row) {
            if (get(next) != 0) throw KRPErrWInvEOF(__LINE__, key(card), atEnd(where));
            if (std::strlen(next) < 6 || !sameNoCase(next, key(card).c_str(), 6))
                throw KRPErrWInvRows(__LINE__, key(card), at(where));
            Scan r = scan(next, 7, card);
            if (r.reals(vals + row * n, 7, nullptr, fVec) != n)
                throw KRPErrWInvElements(__LINE__, key(card), at(where));
        }
        if (k.m_maxSubsystem[s] >= KRP_MAXWINV)
            throw KRPErrWInvTooMany(__LINE__, key(card), at(where));
        k.setWInv(vals, n * n, s);
        raiseSamples(s);
    }

    void spatial(const char* line) {
        where.key = "DATA SPATIAL";
        Scan sc(line, 13, &where);
        std::string names[2];
        float r[4] = {};
        int iv[7] = {};
        const Field fr[4] = {fSpaVersion, fSpaCentre, fSpaCentre, fSpaDist};
        const Field* fi[7] = {&fSpaEntries, &fSpaFrame, &fSpaFrame, &fSpaCells,
                              &fSpaCells,   &fSpaCells, &fSpaCells};
        int count = sc.words(names, 2, 15);
        if (count == 2) count += sc.reals(r, 4, fr);
        while (count >= 6 && count < 13 && sc.integer(&iv[count - 6], *fi[count - 6])) ++count;
        if (count != 8 && count != 9 && count != 13)
            throw KRPErrRead(__LINE__, ": DATA SPATIAL", at(where));
        if (count == 8) iv[2] = KRP_NOTGIVEN;
        if (count < 13) {
            if (std::fabs(r[0] - 5.0f) <= 0.5f && iv[0] == 5476) {
                // the version-5 layout: 2 by 2 tiles of 37 by 37 cells, square frames
                iv[2] = iv[1];
                iv[3] = iv[4] = 2;
                iv[5] = iv[6] = 37;
            } else {
                iv[3] = iv[4] = iv[5] = iv[6] = KRP_NOTGIVEN;
            }
        }
        k.newSpatial(names[0], names[1], r[0], r[1], r[2], r[3], iv[0], iv[1], iv[2], iv[3], iv[4],
                     iv[5], iv[6]);
        const size_t width =
            static_cast<long long>(iv[1]) * static_cast<long long>(iv[2]) > 16777216LL ? 9 : 8;
        char data[kLineRoom];
        int nline = 0;
        while ((status = get(data)) == 0) {
            if (firstNonBlank(data) == '[') {
                spin(data);
                return;
            }
            ++nline;
            const size_t len = std::strlen(data);
            for (size_t fld = 0; fld < 10 && fld * width < len; ++fld) {
                // each value in its own columns
                char buf[16] = {};
                std::memcpy(buf, data + fld * width, std::min(width, len - fld * width));
                Scan col(buf, 0, &where, static_cast<int>(fld) + 1);
                int v = 0;
                if (!col.integer(&v, fSpaValue)) break;
                std::string rest;
                if (col.word(&rest))
                    throw KRPErrValue(__LINE__, where, static_cast<int>(fld) + 1, fSpaValue,
                                      stripTrailing(buf), "is not an integer");
                if (k.appendSpatialValue(static_cast<float>(v * 0.001)) != 0)
                    throw KRPErrSpatial(__LINE__, nline, at(where));
            }
        }
    }

    void smap(const char* line) {
        Scan sc = scan(line, 5, SMAP);
        int v[8] = {};
        const int n = sc.ints(v, 8, fSample);
        if (n < 1) throw KRPErrShort(__LINE__, ": SMAP", at(where));
        int most = 1;
        for (int i = 0; i < n; ++i) {
            if (v[i] < -KRP_MAXSAMP || v[i] > KRP_MAXSAMP)
                throw KRPErrSampRange(__LINE__, placeOf(where, i + 1, fSample, v[i]));
            most = std::max(most, v[i] < 0 ? -v[i] : v[i]);
        }
        for (int i = 0; i < KRP_MAXCOMP; ++i) k.m_iMap[i] = i < n ? v[i] : 0;
        k.m_nSamples = most;
        k.m_bHasSMAP = true;
        smapWhere = where;
    }

    // Applies one card; true when the card ends the card part of the file.
    bool apply(int card, const char* line) {
        const int base = baseCard(card);
        const int c = krp_get_component(card);
        Scan sc = scan(line, 7, card);
        std::string w[6];
        float r[10];
        switch (base) {
            case FILEID:
                if (sc.words(w, 6) != 6) throw KRPErrShort(__LINE__, ": FILEID", at(where));
                k.m_sProgram = w[0];
                k.m_sVersion = w[1];
                k.m_sKRPVer = w[2];
                k.m_sDate = w[3];
                k.m_sTime = w[4];
                k.m_sCrystalID = w[5];
                break;
            case SITEID:
                if (sc.words(w, 2, 36) != 2) throw KRPErrShort(__LINE__, ": SITEID", at(where));
                k.m_sUser = w[0];
                k.m_sSite = w[1];
                break;
            case TITLE:
            case CHEM: {
                std::string t = fromColumn(line, 6);
                xrayc::strLJust(&t);
                if (base == TITLE) {
                    k.m_sTitle = t;
                } else {
                    if (!Scan(line, 6).word(&w[0]))
                        throw KRPErrShort(__LINE__, ": CHEM", at(where));
                    k.m_sChem = t;
                }
                break;
            }
            case CELL:
            case CELLSD:
                if (sc.reals(r, 7, base == CELL ? fCell : fCellSD) != 7)
                    throw KRPErrRead(__LINE__, key(card), at(where));
                for (int i = 0; i < 6; ++i) (base == CELL ? k.m_faCell : k.m_faCellSD)[c][i] = r[i];
                (base == CELL ? k.m_fVol : k.m_fVolSD)[c] = r[6];
                raise(c);
                break;
            case ORT1:
            case ORT2:
            case ORT3: {
                if (sc.reals(r, 3, fOrt) != 3) throw KRPErrRead(__LINE__, key(card), at(where));
                const int row = base - ORT1;
                for (int j = 0; j < 3; ++j) k.m_faOrt[c][row + 3 * j] = r[j];
                ortWhere[c] = where;
                raise(c);
                break;
            }
            case SOURCE:
                if (!sc.word(&w[0]) || sc.reals(r, 6, fSource) != 6)
                    throw KRPErrRead(__LINE__, ": SOURCE", at(where));
                k.m_sTarget = w[0];
                k.m_fAlphaBar = r[0];
                k.m_fAlpha1 = r[1];
                k.m_fAlpha2 = r[2];
                k.m_fAlphaRatio = r[3];
                k.m_fKv = r[4];
                k.m_fMa = r[5];
                break;
            case LIMITS: {
                if (sc.reals(r, 10, fLimits) != 10)
                    throw KRPErrRead(__LINE__, ": LIMITS", at(where));
                float* to[10] = {&k.m_fTthMin,   &k.m_fTthMax,  &k.m_fOmgMin, &k.m_fOmgMax,
                                 &k.m_fPhiMin,   &k.m_fPhiMax,  &k.m_fChiMin, &k.m_fChiMax,
                                 &k.m_fOmMTtMin, &k.m_fOmMTtMax};
                for (int i = 0; i < 10; ++i) *to[i] = r[i];
                break;
            }
            case MORPH:
            case DNSMET:
            case CCOLOR: {
                if (!sc.word(&w[0]))
                    throw KRPErrShort(__LINE__, ": " + stripTrailing(key(card)), at(where));
                (base == MORPH ? k.m_sMorph : base == DNSMET ? k.m_sDnsMet : k.m_sCColor) = w[0];
                break;
            }
            case CSIZE:
                if (sc.words(w, 5) != 5) throw KRPErrShort(__LINE__, ": CSIZE", at(where));
                k.m_sCSize1 = w[0];
                k.m_sCSize2 = w[1];
                k.m_sCSize3 = w[2];
                k.m_sDensity = w[3];
                k.m_sTemp = w[4];
                break;
            case ADPAR: {
                int rows = 0, cols = 0;
                const int n = sc.fields({{'r', &r[0], fAdpar[0]},
                                         {'r', &r[1], fAdpar[1]},
                                         {'r', &r[2], fAdpar[2]},
                                         {'i', &rows, fAdpar[3]},
                                         {'i', &cols, fAdpar[4]}});
                if (n < 4) throw KRPErrRead(__LINE__, ": ADPAR", at(where));
                if (n == 4) cols = rows;
                if (!goodFrameSize(rows))
                    throw KRPErrFrameSize(__LINE__, placeOf(where, 4, fAdpar[3], rows));
                if (!goodFrameSize(cols))
                    throw KRPErrFrameSize(__LINE__, placeOf(where, 5, fAdpar[4], cols));
                k.m_fXCen = r[0];
                // the file counts y from the other edge
                k.m_fYCen = static_cast<float>(rows - 1) - r[1];
                k.m_fDist = r[2];
                k.m_iFrameRows = rows;
                k.m_iFrameCols = cols;
                break;
            }
            case ADCOR:
                if (sc.reals(r, 6, fAdcor) != 6) throw KRPErrRead(__LINE__, key(card), at(where));
                for (int i = 0; i < 6; ++i) k.m_faDetPar[c][i] = i == 1 ? 0.0f - r[i] : r[i];
                raise(c);
                break;
            case ZEROS:
                if (sc.reals(r, 6, fZeros) != 6) throw KRPErrRead(__LINE__, key(card), at(where));
                k.m_fTthZero[c] = r[0];
                k.m_fOmgZero[c] = r[1];
                k.m_fChiZero[c] = r[2];
                for (int i = 0; i < 3; ++i) k.m_faTrans[c][i] = r[3 + i];
                raise(c);
                break;
            case SMAP:
                smap(line);
                break;
            case BRAVAIS:
                if (sc.words(w, 2) != 2) throw KRPErrShort(__LINE__, ": BRAVAIS", at(where));
                k.m_iCrySys[c] = krpCrystalSystemToNum(w[0]);
                k.m_iLattice[c] = krpLatticeCenToNum(w[1]);
                raiseSamples(c);
                break;
            case MOSAIC:
                if (sc.reals(r, 2, fMosaic) != 2) throw KRPErrRead(__LINE__, ": MOSAIC", at(where));
                k.m_fMosaicIP[c] = r[0];
                k.m_fMosaicTP[c] = r[1];
                raiseSamples(c);
                break;
            case SYMM:
                if (sc.words(w, 2) != 2) throw KRPErrShort(__LINE__, ": SYMM", at(where));
                k.m_sLaue[c] = w[0];
                k.m_sPointGp[c] = w[1];
                k.m_bHasSymm[c] = true;
                raiseSamples(c);
                break;
            case QVEC:
                if (sc.reals(r, 3, nullptr, fVec) != 3)
                    throw KRPErrQVecElements(__LINE__, key(card), at(where));
                if (k.setQVec(r, c) != 0) throw KRPErrNumQVecs(__LINE__, key(card), at(where));
                raiseSamples(c);
                break;
            case LATVEC:
                if (sc.reals(r, 6, nullptr, fVec) != 6)
                    throw KRPErrLatVecElements(__LINE__, key(card), at(where));
                if (k.setLatVec(r, c) != 0) throw KRPErrNumLatVecs(__LINE__, key(card), at(where));
                raiseSamples(c);
                break;
            case WINV:
                winv(card, line, c);
                break;
            case ZENTOV: {
                int n = 0, n2s = 0, is = 0, ic = 0, inf = 0;
                const int got = sc.fields({{'i', &n, fCount},
                                           {'i', &n2s, fCount},
                                           {'r', &r[0], fTheta},
                                           {'r', &r[1], fFracObs},
                                           {'i', &is, fSample},
                                           {'i', &ic, fAnyInt},
                                           {'i', &inf, fAnyInt}});
                if (got != 4 && got != 7) throw KRPErrRead(__LINE__, key(card), at(where));
                if (got == 4) is = ic = inf = 0;
                k.setZentOv(is, ic, inf, n, n2s, r[0], r[1]);
                break;
            }
            case ZENTGL: {
                int n = 0, is = 0, ic = 0, inf = 0;
                const int got = sc.fields({{'i', &n, fCount},
                                           {'r', &r[0], fTheta},
                                           {'r', &r[1], fTheta},
                                           {'i', &is, fSample},
                                           {'i', &ic, fAnyInt},
                                           {'i', &inf, fAnyInt}});
                if (got != 3 && got != 6) throw KRPErrRead(__LINE__, key(card), at(where));
                if (got == 3) is = ic = inf = 0;
                k.setZentGl(is, ic, inf, n, r[0], r[1]);
                break;
            }
            case ZENTMC: {
                int sim = 0, nsim = 0, nrefl = 0, is = 0, ic = 0, inf = 0;
                const int got = sc.fields({{'i', &sim, fAnyInt},
                                           {'i', &nsim, fCount},
                                           {'i', &nrefl, fCount},
                                           {'r', &r[0], fMicrons},
                                           {'r', &r[1], fMicrons},
                                           {'i', &is, fSample},
                                           {'i', &ic, fAnyInt},
                                           {'i', &inf, fAnyInt}});
                if (got != 8) throw KRPErrRead(__LINE__, key(card), at(where));
                k.setZentMc(is, ic, inf, sim != 0, nsim, nrefl, r[0], r[1]);
                break;
            }
            case ZENTTD: {
                int n = 0;
                const int got = sc.fields({{'i', &n, fCount},
                                           {'r', &r[0], fTheta},
                                           {'r', &r[1], fTheta},
                                           {'r', &r[2], fAnyReal},
                                           {'r', &r[3], fAnyReal},
                                           {'r', &r[4], fAnyReal}});
                if (got != 6) throw KRPErrRead(__LINE__, ": ZENTTD", at(where));
                k.m_iZentTdNRefl = n;
                k.m_fZentTdThMin = r[0];
                k.m_fZentTdThMax = r[1];
                k.m_fZentTdSlope = r[2];
                k.m_fZentTdInt = r[3];
                k.m_fZentTdMax = r[4];
                break;
            }
            case FACE: {
                // the writer puts a blank before the text: drop it, so faces do not drift
                const size_t col = std::strlen(line) > 6 && line[6] == ' ' ? 7 : 6;
                k.m_pFaceArray.push_back(fromColumn(line, col));
                break;
            }
            case DATA: {
                std::string word;
                if (Scan(line, 6).word(&word) && word.size() >= 7 &&
                    sameNoCase(word.c_str(), "SPATIAL", 7)) {
                    spatial(line);
                    return true;
                }
                break;
            }
            default:  // the REF cards
                ref(card, line);
                break;
        }
        return false;
    }

    void endChecks(const bool* seen) {
        for (int card = 0; card <= kLastRequired; ++card)
            if (!seen[card]) throw KRPErrMissing(__LINE__, key(card), " in KRP file " + where.file);
        for (int n = 2; n <= k.m_nComponents; ++n) {
            const int first = kGroupFirst + kGroupSize * (n - 2);
            for (int card = first; card < first + kGroupRequired; ++card)
                if (!seen[card])
                    throw KRPErrMissing(__LINE__, key(card), " in KRP file " + where.file);
        }
        for (int c = 0; c < k.m_nComponents; ++c) checkOrientation(k.m_faOrt[c], ortWhere[c]);
        bool anyWanted = false;
        for (int i = 0; i < k.m_nSamples; ++i) {
            if (k.m_iMap[i] == 0) k.m_iMap[i] = i == 0 ? 1 : k.m_iMap[i - 1];
            if (k.m_iMap[i] >= 0) anyWanted = true;
        }
        if (!anyWanted) throw KRPErrSampNeg(__LINE__, at(smapWhere));
        for (int s = 1; s < k.m_nSamples; ++s) {
            if (k.m_iCrySys[s] == KRP_NOTGIVEN) k.m_iCrySys[s] = k.m_iCrySys[s - 1];
            if (k.m_iLattice[s] == KRP_NOTGIVEN) k.m_iLattice[s] = k.m_iLattice[s - 1];
            if (k.m_fMosaicIP[s] < -9000.0f) k.m_fMosaicIP[s] = k.m_fMosaicIP[s - 1];
            if (k.m_fMosaicTP[s] < -9000.0f) k.m_fMosaicTP[s] = k.m_fMosaicTP[s - 1];
            if (k.m_sLaue[s] == "-9999") k.m_sLaue[s] = k.m_sLaue[s - 1];
            if (k.m_sPointGp[s] == "-9999") k.m_sPointGp[s] = k.m_sPointGp[s - 1];
        }
    }
};

}  // namespace

int KRP::readKRP(xrayc::XCFile& f) {
    m_nComponents = 1;
    m_nSamples = 1;
    for (int i = 0; i < KRP_MAXCOMP; ++i) m_iMap[i] = 1;
    clearQVec();
    clearLatVec();
    clearWInv();
    m_bFilledFromPR = false;
    m_pFaceArray.clear();
    m_pReflArray.clear();
    m_pSpinLines.clear();
    newSpatial("Unknown", "Unknown", 6.0f, 256, 256, 5.0f, 0, 512, 512, 1, 1, 56, 56);

    Reader rd{*this, f};
    bool seen[KRP_NCARDS] = {};
    bool anyCard = false;
    char line[kLineRoom];
    while ((rd.status = rd.get(line)) == 0) {
        if (anyCard && firstNonBlank(line) == '[') {
            rd.spin(line);
            break;
        }
        const int card = matchCard(line);
        if (card < 0) continue;
        seen[card] = true;
        anyCard = true;
        if (rd.apply(card, line)) break;
    }
    rd.endChecks(seen);
    return rd.status;
}

int KRP::readPR(xrayc::XCFile& f) {
    m_bFilledFromPR = true;
    m_nComponents = 1;
    m_pFaceArray.clear();
    m_pReflArray.clear();
    m_pSpinLines.clear();
    newSpatial("Unknown", "Unknown", 6.0f, 256, 256, 5.0f, 0, 512, 512, 1, 1, 56, 56);
    m_sTitle = "KRP created from ._pr file: " + f.getFilename();

    char line[kLineRoom];
    Where where{f.getFilename(), 0, ""};
    // The next line, counted for the errors; the read status.
    const auto get = [&]() { return nextLine(f, line, where); };
    // One required line: its key (compared on keylen characters) and values from column 5.
    const auto next = [&](const char* key, int keylen, const char* tag) {
        if (get() < 0) throw KRPErrRead(__LINE__, tag, atEnd(where));
        if (!sameNoCase(line, key, keylen)) throw KRPErrRead(__LINE__, tag, at(where));
    };
    // The values of the current line.
    const auto values = [&]() {
        where.key = std::string(line, strnlen(line, 4));
        return Scan(line, 5, &where);
    };
    int st;
    float r[6];
    next("NAME:", 5, ": NAME");
    std::string word;
    m_sCrystalID = Scan(line, 5).word(&word) ? word : "?";

    next("WAVE:", 5, ": WAVE");
    if (values().reals(r, 1, &fWave) != 1) throw KRPErrRead(__LINE__, ": WAVE", at(where));
    m_fAlphaBar = r[0];
    m_fAlpha1 = m_fAlpha2 = 0.0f;
    for (const Anode& a : mTarget) {
        if (std::fabs(a.mean - r[0]) <= 0.001f) {
            m_fAlpha1 = a.alpha1;
            m_fAlpha2 = a.alpha2;
            m_sTarget = a.name;
        }
    }

    for (int row = 0; row < 3; ++row) {
        next("ORT", 3, ": ORT");
        if (values().reals(r, 3, fOrt) != 3) throw KRPErrRead(__LINE__, ": ORT", at(where));
        for (int j = 0; j < 3; ++j) m_faOrt[0][row + 3 * j] = r[j];
    }
    checkOrientation(m_faOrt[0], where);
    m_fVol[0] = geoGetCell(m_faOrt[0], m_faCell[0]);
    float dv[6];
    geoVolume(m_faCell[0], dv);
    double var = 0.0;
    for (int i = 0; i < 6; ++i) {
        m_faCellSD[0][i] = 0.001f * m_faCell[0][i];
        var += static_cast<double>(dv[i] * m_faCellSD[0][i]) * (dv[i] * m_faCellSD[0][i]);
    }
    m_fVolSD[0] = static_cast<float>(std::sqrt(var));

    next("DIST:", 5, ": DIST");
    if (values().reals(r, 1, &fAdpar[2]) != 1) throw KRPErrRead(__LINE__, ": DIST", at(where));
    m_fDist = r[0];
    next("DETP:", 5, ": DETP");
    if (values().reals(r, 6, fAdcor) != 6) throw KRPErrRead(__LINE__, ": DETP", at(where));
    for (int i = 0; i < 6; ++i) m_faDetPar[0][i] = r[i];
    next("XCYC:", 5, ": XCYC");
    if (values().reals(r, 2, fAdpar) != 2) throw KRPErrRead(__LINE__, ": XCYC", at(where));
    const float yRead = r[1];
    m_fXCen = r[0];
    m_fYCen = 511.0f - yRead;

    // Optional lines, each only in its place; anything else ends the file.
    const char* const keys[5] = {"CELL:", "SIZE:", "CELL:", "ZERO:", "TRAN:"};
    int pos = 0;
    for (;;) {
        if ((st = get()) != 0) return st;
        int j = pos;
        while (j < 5 && !sameNoCase(line, keys[j], 5)) ++j;
        if (j == 5) return 0;
        Scan sc = values();
        if (j == 1) {
            if (sc.reals(r, 1, &fPRSize) != 1) throw KRPErrRead(__LINE__, ": SIZE", at(where));
            const int size = static_cast<int>(std::lround(r[0]));
            m_iFrameRows = m_iFrameCols = size;
            m_fYCen = r[0] - 1.0f - yRead;
        } else if (j == 3) {
            const Field fz[4] = {fZeros[0], fZeros[1], fZeros[2], {"phi zero", -kTurn, kTurn}};
            if (sc.reals(r, 4, fz) != 4) throw KRPErrRead(__LINE__, ": ZERO", at(where));
            m_fTthZero[0] = r[0];
            m_fOmgZero[0] = r[1];
            m_fChiZero[0] = r[2];
        } else if (j == 4) {
            if (sc.reals(r, 3, fZeros + 3) != 3) throw KRPErrRead(__LINE__, ": TRAN", at(where));
            for (int i = 0; i < 3; ++i) m_faTrans[0][i] = r[i];
            return 0;
        }
        pos = j + 1;
    }
}

void KRP::read(const std::string& file, const std::string& dflt, PKRP_PUTSTRFUNC /*PUTSTR*/,
               double timeout) {
    std::string name;
    xrayc::fnmTranslate(file, dflt, &name);
    // a name without extension is a parameter file all the same
    if (xrayc::fnmGetPart(name, xrayc::EXTENSION) <= 0) {
        std::string t;
        name = xrayc::fnmMerge(name, ".krp", &t);
    }
    const std::string disp = xrayc::fnmTrim(name, 48);

    const double t0 = xrayc::timSecnds(0.0);
    bool told = false;
    xrayc::XCFile f;
    for (;;) {
        const int rc = f.open(name, "", "r");
        if (rc == 0) break;
        if (timeout <= 0.0) throw sysErr(rc, __LINE__, disp);
        if (xrayc::timSecnds(t0) >= timeout)
            throw sysErr(rc, __LINE__, disp, " (timeout exceeded)");
        if (!told) {
            std::printf("Waiting for %s...\r", disp.c_str());
            std::fflush(stdout);
            told = true;
        }
        xrayc::timSuspend(2.0);
    }

    std::string ext;
    xrayc::fnmGetPart(name, xrayc::EXTENSION, &ext);
    int st = 0;
    try {
        st = xrayc::strCompare(ext, "._pr", true) == 0 ? readPR(f) : readKRP(f);
    } catch (...) {
        f.close();
        throw;
    }
    f.close();
    if (st != 0 && st != -1) throw sysErr(st, __LINE__, disp);
}

// ---- writer ------------------------------------------------------------------------------

void KRP::write(const std::string& file, const std::string& dflt, bool bDontAddSymm) const {
    std::string name;
    xrayc::fnmTranslate(file, dflt, &name);
    xrayc::XCTempFile out;
    const int rc = out.open(name, ".krp");
    if (rc != 0) throw sysErr(rc, __LINE__, file);
    try {
        writeKRP(out.file(), bDontAddSymm);
    } catch (const KRPErrWriteValue& e) {
        throw e.forFile(file);
    } catch (const xrayc::XCErr& e) {
        const int code = e.get();
        throw sysErr(code > 0 ? code : EIO, __LINE__, file);
    }
    std::string why;
    if (out.commit(&why) != 0) throw KRPErr(0, EIO, __LINE__, why + ": " + file);
}

void KRP::writeKRP(xrayc::XCFile& f, bool bDontAddSymm) const {
    Writer w(f);
    const std::string file = f.getFilename();
    // A card whose values are read from column col.
    const auto card = [&](const std::string& key, int col = 7) { return CardLine(key, col, file); };
    std::string date, time, user, site;
    xrayc::timGetAsAscii(true, false, &date, true);
    xrayc::timGetAsAscii(false, true, &time);
    w.line("FILEID %-12.12s %-12.12s %-12.12s %-8.8s %-8.8s %-12.12s \n",
           asWord(m_sProgram).c_str(), asWord(m_sVersion).c_str(), " 4.00", date.c_str(),
           time.c_str(), asWord(m_sCrystalID).c_str());
    xrayc::usrGetUserName(&user);
    if (xrayc::envGetAsChar("KUVO$SITE", &site) != 0) site = m_sSite;
    w.line("SITEID %-36.36s%-36.36s \n", asWord(user).c_str(), asWord(site).c_str());
    // title and formula left-justified, as the reader gives them back
    std::string title = m_sTitle, chem = m_sChem;
    xrayc::strLJust(&title);
    xrayc::strLJust(&chem);
    w.line("TITLE  %-40.40s \n", title.c_str());
    if (m_bHasSMAP) {
        CardLine l = card("SMAP", 5);
        l.text("SMAP   ");
        const Field fMap{"sample number", -KRP_MAXSAMP, KRP_MAXSAMP};
        for (int v : m_iMap) l.integer("%d ", v, fMap);
        w.text(l.text("\n").done());
    }
    w.line("CHEM   %-80.80s \n", stripTrailing(chem).empty() ? "?" : chem.c_str());

    // One component's cell, cell uncertainties, orientation, zeros and corrections; the
    // keys of the first component are spelt without number.
    const auto component = [&](int c) {
        const bool first = c == 0;
        const bool axes5 = fiveDecimals(m_faCellSD[c]);
        const bool angles5 = fiveDecimals(m_faCellSD[c] + 3);
        const bool big = m_fVol[c] > 999999.0f;
        const std::string n = first ? "" : std::to_string(c + 1);
        CardLine cell = card("CELL" + n);
        cell.text(first ? "CELL  " : "CELL" + n + " ");
        for (int i = 0; i < 6; ++i)
            cell.real(axisFmt(i < 3 ? axes5 : angles5), m_faCell[c][i], fCell[i]);
        cell.text(" ").real(big ? "%10.0f" : "%10.3f", m_fVol[c], fCell[6]);
        w.text(cell.text(" \n").done());
        CardLine sd = card("CELLSD" + n);
        sd.text(first ? "CELLSD " : "CELLSD" + n + " ");
        const char* sd1 = first ? (axes5 ? "%9.5f" : "%9.4f") : (axes5 ? "%8.5f" : "%8.4f");
        for (int i = 0; i < 6; ++i)
            sd.real(i == 0 ? sd1 : axisFmt(i < 3 ? axes5 : angles5), m_faCellSD[c][i], fCellSD[i]);
        sd.real(big ? "%10.1f" : "%10.3f", m_fVolSD[c], fCellSD[6]);
        w.text(sd.text(" \n").done());
        const float* o = m_faOrt[c];
        for (int r = 0; r < 3; ++r) {
            const std::string key = "ORT" + std::to_string(r + 1) + n;
            CardLine ort = card(key);
            ort.text(key + (first ? "   " : "  "));
            for (int j = 0; j < 3; ++j) ort.real("%16.7e", o[r + 3 * j], fOrt[j]);
            w.text(ort.text(" \n").done());
        }
        CardLine z = card("ZEROS" + n);
        z.text(first ? "ZEROS " : "ZEROS" + n + " ");
        const float zv[6] = {m_fTthZero[c],   m_fOmgZero[c],   m_fChiZero[c],
                             m_faTrans[c][0], m_faTrans[c][1], m_faTrans[c][2]};
        for (int i = 0; i < 6; ++i)
            z.real(i == 0  ? (first ? "%11.7f" : "%10.7f")
                   : i < 3 ? "%11.7f"
                           : "%10.4f",
                   zv[i], fZeros[i]);
        w.text(z.text(" \n").done());
    };
    const auto adcor = [&](int c) {
        const std::string n = c == 0 ? "" : std::to_string(c + 1);
        CardLine l = card("ADCOR" + n);
        l.text(c == 0 ? "ADCOR  " : "ADCOR" + n + " ");
        for (int i = 0; i < 6; ++i) {
            const float d = m_faDetPar[c][i];
            l.real("%12.4f", i == 1 ? 0.0f - d : d, fAdcor[i]);  // no "-0.0000"
        }
        w.text(l.text(" \n").done());
    };

    component(0);
    float a1 = m_fAlpha1, a2 = m_fAlpha2;
    if (a1 <= 0.0f || a2 <= 0.0f) {
        for (const Anode& an : mTarget)
            if (m_sTarget.size() >= 2 && sameNoCase(m_sTarget.c_str(), an.name, 2)) {
                a1 = an.alpha1;
                a2 = an.alpha2;
            }
    }
    {
        CardLine l = card("SOURCE");
        l.text("SOURCE ").word("%-4.4s", asWord(m_sTarget));
        const float v[6] = {m_fAlphaBar, a1, a2, m_fAlphaRatio, m_fKv, m_fMa};
        for (int i = 0; i < 6; ++i) l.real(i < 4 ? "%10.5f" : "%8.2f", v[i], fSource[i]);
        w.text(l.text(" \n").done());
    }
    {
        CardLine l = card("LIMITS");
        l.text("LIMITS");
        const float v[10] = {m_fTthMin, m_fTthMax, m_fOmgMin, m_fOmgMax,   m_fPhiMin,
                             m_fPhiMax, m_fChiMin, m_fChiMax, m_fOmMTtMin, m_fOmMTtMax};
        for (int i = 0; i < 10; ++i) l.real("%8.2f", v[i], fLimits[i]);
        w.text(l.text(" \n").done());
    }
    w.line("MORPH  %s \n", asWord(m_sMorph).c_str());
    w.line("DNSMET %s \n", asWord(m_sDnsMet).c_str());
    w.line("CCOLOR %s \n", asWord(m_sCColor).c_str());
    w.line("CSIZE  %-12.12s %-12.12s %-12.12s %-12.12s %-12.12s \n", asWord(m_sCSize1).c_str(),
           asWord(m_sCSize2).c_str(), asWord(m_sCSize3).c_str(), asWord(m_sDensity).c_str(),
           asWord(m_sTemp).c_str());
    {
        CardLine l = card("ADPAR");
        // the file counts y from the other edge
        l.text("ADPAR  ")
            .real("%12.4f", m_fXCen, fAdpar[0])
            .real("%12.4f", static_cast<double>(m_iFrameRows - 1) - m_fYCen, fAdpar[1])
            .real("%12.4f", m_fDist, fAdpar[2]);
        // the reader takes no other frame sizes
        const Field fRows{"frame rows", 512, kFrameMax}, fCols{"frame columns", 512, kFrameMax};
        if (!goodFrameSize(m_iFrameRows))
            throw KRPErrWriteValue(__LINE__, "ADPAR", 4, fRows.name, std::to_string(m_iFrameRows),
                                   file);
        if (!goodFrameSize(m_iFrameCols))
            throw KRPErrWriteValue(__LINE__, "ADPAR", 5, fCols.name, std::to_string(m_iFrameCols),
                                   file);
        l.integer("%8d", m_iFrameRows, fRows).integer("%8d", m_iFrameCols, fCols);
        w.text(l.text(" \n").done());
    }
    adcor(0);
    for (int c = 1; c < m_nComponents && c < KRP_MAXCOMP; ++c) {
        component(c);
        adcor(c);
    }

    for (int s = 0; s < m_nSamples && s < KRP_MAXSAMP; ++s) {
        const char x = s == 0 ? ' ' : static_cast<char>('1' + s);
        const std::string sfx = s == 0 ? "" : std::string(1, x);
        w.line("BRAVAI%c %-21.21s %-2.2s \n", s == 0 ? 'S' : x,
               krpCrystalSystemToText(m_iCrySys[s]).c_str(),
               krpLatticeCenToText(m_iLattice[s]).c_str());
        const int ms = m_fMosaicIP[s] < -9000.0f ? 0 : s;
        CardLine mos = card("MOSAIC" + sfx);
        mos.text(std::string("MOSAIC") + x + " ")
            .real("%5.2f", m_fMosaicIP[ms], fMosaic[0])
            .real("%5.2f", m_fMosaicTP[ms], fMosaic[1]);
        w.text(mos.text(" \n").done());
        if (!bDontAddSymm || m_bHasSymm[s])
            w.line("SYMM%c  %-8.8s%-8.8s \n", x, asWord(m_sLaue[s]).c_str(),
                   asWord(m_sPointGp[s]).c_str());
        for (int i = 0; i < m_nQVec[s]; ++i) {
            CardLine l = card("QVEC" + sfx);
            l.text(std::string("QVEC") + x + "  ");
            for (int j = 0; j < 3; ++j) l.real("%10.5f", m_faQVec[s][i][j], fVec);
            w.text(l.text(" \n").done());
        }
        for (int i = 0; i < m_nLatVec[s]; ++i) {
            CardLine l = card("LATVEC" + sfx);
            l.text(std::string("LATVEC") + x + " ");
            for (int j = 0; j < 6; ++j) l.real("%10.5f", m_faLatVec[s][i][j], fVec);
            w.text(l.text(" \n").done());
        }
        const int n = 3 + m_nQVec[s];
        for (int m = 0; m < m_maxSubsystem[s]; ++m) {
            for (int row = 0; row < n; ++row) {
                CardLine l = card("WINV" + sfx);
                l.text(std::string("WINV") + x + "  ");
                for (int col = 0; col < n; ++col)
                    l.real("%10.5f", m_faWInv[s][m][row * n + col], fVec);
                w.text(l.text("\n").done());
            }
        }
    }

    {
        CardLine l = card("ZENTTD");
        l.text("ZENTTD  ")
            .integer("%9d", m_iZentTdNRefl, fCount)
            .text(" ")
            .real("%9.4f", m_fZentTdThMin, fTheta)
            .text(" ")
            .real("%9.4f", m_fZentTdThMax, fTheta)
            .text(" ")
            .real("%12.6g", m_fZentTdSlope, fAnyReal)
            .text(" ")
            .real("%12.6g", m_fZentTdInt, fAnyReal)
            .text(" ")
            .real("%9.5f", m_fZentTdMax, fAnyReal);
        w.text(l.text(" \n").done());
    }
    // the sample, component and file-component numbers of a record
    const auto ids = [](CardLine& l, const KrpCIF& r) {
        l.text(" ").integer("%4d", r.m_isamp, fSample).text(" ").integer("%4d", r.m_icomp, fAnyInt);
        l.text(" ").integer("%4d", r.m_iinfile, fAnyInt);
    };
    for (const KrpCIF& r : m_CIF) {
        if (r.m_isamp < 0) continue;
        CardLine l = card("ZENTOV");
        l.text("ZENTOV  ")
            .integer("%9d", r.m_iZentOvNMeas, fCount)
            .text(" ")
            .integer("%9d", r.m_iZentOvN2S, fCount)
            .text(" ")
            .real("%9.4f", r.m_fZentOvThMax, fTheta)
            .text(" ")
            .real("%9.6f", r.m_fZentOvFracObs, fFracObs);
        ids(l, r);
        w.text(l.text(" \n").done());
    }
    for (const KrpCIF& r : m_CIF) {
        if (r.m_isamp < 0) continue;
        CardLine l = card("ZENTGL");
        l.text("ZENTGL  ")
            .integer("%9d", r.m_iZentGlNRefl, fCount)
            .text(" ")
            .real("%9.4f", r.m_fZentGlThMin, fTheta)
            .text(" ")
            .real("%9.4f", r.m_fZentGlThMax, fTheta);
        ids(l, r);
        w.text(l.text(" \n").done());
    }
    for (const KrpCIF& r : m_CIF) {
        if (r.m_isamp <= 0 || r.m_iinfile <= 0) continue;
        CardLine l = card("ZENTMC");
        l.text("ZENTMC  ")
            .integer("%9d", r.m_bZentMcSimESDs ? 1 : 0, fAnyInt)
            .text(" ")
            .integer("%9d", r.m_nZentMcSim, fCount)
            .text(" ")
            .integer("%9d", r.m_nZentMcRefl, fCount)
            .text(" ")
            .real("%9.4f", r.m_fZentMcMMic, fMicrons)
            .text(" ")
            .real("%9.4f", r.m_fZentMcSMic, fMicrons);
        ids(l, r);
        w.text(l.text(" \n").done());
    }
    for (const std::string& s : m_pFaceArray) w.text("FACE   " + stripTrailing(s) + " \n");
    for (const std::string& s : m_pReflArray) w.text(stripTrailing(s) + " \n");

    if (!m_pSpaArray.empty() && m_nSpaArray > 0) {
        CardLine l = card("DATA SPATIAL", 13);
        l.text("DATA  SPATIAL ")
            .word("%-15.15s", asWord(m_sSpatial), 15)
            .text(" ")
            .word("%-15.15s", asWord(m_sFlood), 15)
            .real("%4.1f", 6.0, fSpaVersion)
            .real("%8.2f", m_fSpaXCen, fSpaCentre)
            .real("%8.2f", m_fSpaYCen, fSpaCentre)
            .real("%9.3f", m_fSpaDist, fSpaDist)
            .integer("%7d", m_nSpaPerTable, fSpaEntries)
            .integer("%5d", m_iSpaFrameRows, fSpaFrame)
            .integer("%5d", m_iSpaFrameCols, fSpaFrame);
        for (int v : {m_nSpaRowTiles, m_nSpaColTiles, m_nSpaSubRows, m_nSpaSubCols})
            l.text(" ").integer("%d", v, fSpaCells);
        w.text(l.text(" \n").done());
        const bool wide = static_cast<long long>(m_iSpaFrameRows) * m_iSpaFrameCols > 16777216LL;
        // thousandths in fixed columns: a value must keep to its columns
        const double most = wide ? 99999999.5 : 9999999.5;
        std::string line;
        char buf[32];
        for (int i = 0; i < m_nSpaArray; ++i) {
            const double v = static_cast<double>(m_pSpaArray[static_cast<size_t>(i)]) * 1000.0;
            if (!(v > -most && v < 10.0 * most))
                throw KRPErrWriteValue(__LINE__, "DATA SPATIAL", i + 1, fSpaValue.name,
                                       num(v / 1000.0), file);
            // halves away from zero
            std::snprintf(buf, sizeof buf, wide ? "%9ld" : "%8ld", std::lround(v));
            line += buf;
            if (i % 10 == 9 || i == m_nSpaArray - 1) {
                w.text(line + " \n");
                line.clear();
            }
        }
    }
    for (const std::string& s : m_pSpinLines) w.text(stripTrailing(s) + " \n");
}

// ---- whole files -------------------------------------------------------------------------

int krpReadSampleMap(const std::string& file, const std::string& dflt, xrayc::XCVector<int>& imap) {
    for (int i = 0; i < imap.size(); ++i) imap.az(i) = 0;
    xrayc::XCFile f;
    const int rc = f.open(file, dflt, "r");
    if (rc != 0) throw sysErr(rc, __LINE__, file);
    char line[kLineRoom];
    Where where{f.getFilename(), 0, "SMAP   "};
    for (;;) {
        int n = 0;
        int v[8] = {};
        try {
            if (nextLine(f, line, where) != 0) break;
            if (!sameNoCase(line, "SMAP ", 5) || std::strlen(line) < 5) continue;
            n = Scan(line, 5, &where).ints(v, 8, fSample);
        } catch (const xrayc::XCErr&) {
            f.close();
            throw;
        }
        f.close();
        if (n < 1) throw KRPErrShort(__LINE__, ": SMAP", at(where));
        for (int i = 0; i < n; ++i)
            if (v[i] < -KRP_MAXSAMP || v[i] > KRP_MAXSAMP)
                throw KRPErrSampRange(__LINE__, placeOf(where, i + 1, fSample, v[i]));
        for (int i = 0; i < n && i < imap.size(); ++i) imap.az(i) = v[i];
        return 0;
    }
    f.close();
    return -1;
}

int krpGetSampleMaps(const std::string& sList, xrayc::XCVector<int>& vSMap) {
    if (vSMap.size() < 8) throw KRPShortSMap(__LINE__);
    const int room = static_cast<int>(std::count(sList.begin(), sList.end(), ',')) + 1;
    std::vector<std::string> names;
    const int n = xrayc::fnmBreakList(sList, &names, room);
    if (n <= 0) throw KRPBadKRPList(__LINE__);
    std::string firstName;
    for (int i = 0; i < n; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        const std::string disp = xrayc::fnmTrim(name, 40);
        xrayc::XCVector<int> map(8, 0);
        if (krpReadSampleMap(name, "", map) != 0) throw KRPBadSMap(__LINE__, disp);
        if (map.az(0) == 0) throw KRPNoSMap(__LINE__, disp);
        if (i == 0) {
            for (int j = 0; j < 8; ++j) vSMap.az(j) = map.az(j);
            firstName = disp;
            continue;
        }
        for (int j = 0; j < 8; ++j)
            if (map.az(j) != vSMap.az(j)) throw KRPSMapMatch(__LINE__, firstName, disp);
    }
    int count = 0;
    while (count < 8 && vSMap.az(count) != 0) ++count;
    return count;
}

int krpCopyFile(const std::string& oldname, const std::string& olddflt, const std::string& newname,
                const std::string& newdflt, PKRP_PUTSTRFUNC PUTSTR, std::string& errstr) {
    errstr.clear();
    std::string from, to, ext;
    xrayc::fnmTranslate(oldname, olddflt, &from);
    xrayc::fnmTranslate(newname, newdflt, &to);
    xrayc::fnmMask(from, ".A", &ext);
    ext = xrayc::strCompare(ext, ".spin", true) == 0 ? ".spin" : ".krp";
    std::string t;
    from = xrayc::fnmMerge(ext, from, &t);
    to = xrayc::fnmMerge(ext, to, &t);
    if (xrayc::strCompare(from, to, true) == 0) return 0;
    KRP k;
    try {
        k.read(from, "", PUTSTR, 0.0);
    } catch (const xrayc::XCErr&) {
        errstr = "Can't read .krp/.spin file: " + xrayc::fnmTrim(from, 60);
        return -1;
    }
    try {
        k.write(to, "", true);
    } catch (const xrayc::XCErr&) {
        errstr = "Can't write .krp/.spin file: " + xrayc::fnmTrim(to, 60);
        return -1;
    }
    return 0;
}
