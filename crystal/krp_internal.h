// The parameter file's internals, shared by the module's sources and by nothing else: the
// error family, the card table, the ranges of the cards' numbers, the scan of a card's fields
// and the checked line reader. Callers use crystal/krp_lib.h.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>

#include "crystal/krp_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"

// Named, not unnamed: the module's sources share one copy of each class and table.
namespace krp_detail {

const char* const Facility = "KRP";
const int FacilityNumber = 2007;
const int DbgLevel = 10;

// A line holds up to 148 characters; a longer one is refused.
constexpr int kLineRoom = 149;

// v as "%.9g".
std::string num(double v);

// What one number of a card may hold. Where the layout gives no range, the bound is a choice:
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
inline std::string at(const Where& w) {
    return " in KRP file " + w.file + ", line " + std::to_string(w.line);
}
// The file ended where a line was still needed.
inline std::string atEnd(const Where& w) {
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

// A line longer than the reader takes, whose values past its room would be lost.
class KRPErrLongLine : public KRPFamErr {
  public:
    KRPErrLongLine(int line, const Where& w)
        : KRPFamErr(27, line,
                    "Line too long in KRP file " + w.file + ", line " + std::to_string(w.line) +
                        ": more than " + std::to_string(kLineRoom - 1) + " characters") {}
};

// An error of the system, with its number as the code.
KRPErr sysErr(int err, int line, const std::string& name, const std::string& tail = "");

// The next line of a parameter file into line (kLineRoom bytes), counted in w for the errors;
// 0, or -1 at the end of the file. A line holding a NUL byte, or too long, is refused.
int nextLine(xrayc::XCFile& f, char* line, Where& w);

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

// The range errors keep their texts; the value and its place follow.
std::string placeOf(const Where& w, int item, const Field& f, long long v);

// Refuses an orientation matrix (element (r, c) at r + 3c) whose determinant is not finite or
// vanishes against the product of its rows' lengths: the rows of any cell are far from
// dependent, and a matrix of dependent rows makes every later inversion fail. w: the card
// that completed it.
void checkOrientation(const float* ort, const Where& w);

// The cards in the order of the card table; the numbered groups of the components beyond
// the first follow from kGroupFirst on.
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

// The keys of the cards, made once.
struct CardTable {
    std::string key[KRP_NCARDS];  // seven characters, padded with blanks
    bool seven[KRP_NCARDS] = {};  // the seventh character decides too
    CardTable();
};

const CardTable& cards();
// The unnamed card a numbered card stands for.
int baseCard(int card);
// The first n characters of a and b alike but for case (both may end before).
bool sameNoCase(const char* a, const char* b, int n);
// The card a line starts with, or -1.
int matchCard(const char* line);
char firstNonBlank(const char* line);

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

inline constexpr Field fAnyInt{"integer", -kInt - 1, kInt};
inline constexpr Field fCount{"count", 0, kInt};
inline constexpr Field fCell[7] = {{"a", 0, kAxis},       {"b", 0, kAxis},  {"c", 0, kAxis},
                                   {"alpha", 0, 180},     {"beta", 0, 180}, {"gamma", 0, 180},
                                   {"volume", 0, kVolume}};
inline constexpr Field fCellSD[7] = {{"s.u. of a", 0, kAxis},       {"s.u. of b", 0, kAxis},
                                     {"s.u. of c", 0, kAxis},       {"s.u. of alpha", 0, 180},
                                     {"s.u. of beta", 0, 180},      {"s.u. of gamma", 0, 180},
                                     {"s.u. of volume", 0, kVolume}};
inline constexpr Field fOrt[3] = {
    {"column 1", -kOrt, kOrt}, {"column 2", -kOrt, kOrt}, {"column 3", -kOrt, kOrt}};
// X-ray wavelengths from hard synchrotron beams to the softest anodes.
inline constexpr Field fWave{"mean wavelength", 0.01, 10};
inline constexpr Field fSource[6] = {fWave,
                                     {"alpha-1 wavelength", 0.01, 10, Field::NotPositive},
                                     {"alpha-2 wavelength", 0.01, 10, Field::NotPositive},
                                     {"alpha-1 to alpha-2 ratio", 0, 100},
                                     {"kV", 0, 1000},
                                     {"mA", 0, 1e4}};
inline constexpr Field fLimits[10] = {
    {"2-theta min", -kScan, kScan},      {"2-theta max", -kScan, kScan},
    {"omega min", -kScan, kScan},        {"omega max", -kScan, kScan},
    {"phi min", -kScan, kScan},          {"phi max", -kScan, kScan},
    {"chi min", -kScan, kScan},          {"chi max", -kScan, kScan},
    {"omega-2theta min", -kScan, kScan}, {"omega-2theta max", -kScan, kScan}};
inline constexpr Field fAdpar[5] = {{"x-centre", -kPixels, kPixels},
                                    {"y-centre", -kPixels, kPixels},
                                    {"distance", 0.1, kCm},
                                    {"frame rows", -kInt - 1, kInt},
                                    {"frame columns", -kInt - 1, kInt}};
inline constexpr Field fAdcor[6] = {{"x-centre correction", -kPixels, kPixels},
                                    {"y-centre correction", -kPixels, kPixels},
                                    {"distance correction", -kCm, kCm},
                                    {"pitch", -kTurn, kTurn},
                                    {"roll", -kTurn, kTurn},
                                    {"yaw", -kTurn, kTurn}};
inline constexpr Field fZeros[6] = {
    {"2-theta zero", -kTurn, kTurn},    {"omega zero", -kTurn, kTurn},
    {"chi zero", -kTurn, kTurn},        {"translation x", -kTrans, kTrans},
    {"translation y", -kTrans, kTrans}, {"translation z", -kTrans, kTrans}};
inline constexpr Field fSample{"sample number", -kInt - 1, kInt};
inline constexpr Field fMosaic[2] = {{"in-plane mosaicity", 0, 90, Field::NotGiven},
                                     {"through-plane mosaicity", 0, 90, Field::NotGiven}};
inline constexpr Field fVec{"component", -kFrac, kFrac};
inline constexpr Field fTheta{"theta", -kTurn, kTurn};
inline constexpr Field fFracObs{"fraction observed", 0, kFrac};
inline constexpr Field fMicrons{"error in microns", 0, kAnyReal};
inline constexpr Field fAnyReal{"value", -kAnyReal, kAnyReal};
inline constexpr Field fSpaVersion{"version", 0, 100};
inline constexpr Field fSpaCentre{"centre", -kPixels, kPixels};
inline constexpr Field fSpaDist{"distance", 0, kCm};
inline constexpr Field fSpaEntries{"entries per table", 0, 1 << 20};  // a table of 16 MB at most
inline constexpr Field fSpaFrame{"frame size", 0, 65536, Field::NotGiven};
inline constexpr Field fSpaCells{"tiles or cells", 0, 4096, Field::NotGiven};
inline constexpr Field fSpaValue{"table value", -kInt - 1, kInt};
inline constexpr Field fPRSize{"frame size", 1, kFrameMax};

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
    bool real(float* v, const Field& f = fAnyReal);
    bool integer(int* v, const Field& f = fAnyInt);
    bool word(std::string* w, size_t maxlen = std::string::npos);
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
    [[noreturn]] void bad(const Field& f, const std::string& text, const std::string& why) const;
    const char* m_p;
    const Where* m_where;
    int m_item;
};

// The text of line from column col on; empty when the line is shorter.
std::string fromColumn(const char* line, size_t col);
std::string stripTrailing(const std::string& s);
// Frame sizes of the ADPAR card.
bool goodFrameSize(int v);

struct Anode {
    const char* name;
    float mean, alpha1, alpha2;
};
// The anodes the file names by their element, with their wavelengths.
extern const Anode mTarget[5];

}  // namespace krp_detail
