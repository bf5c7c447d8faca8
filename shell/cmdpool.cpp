/*
 * Holds the values of commands and their arguments and checks each new one before it is taken. A
 * command maps full names and serials to the arguments it owns, and an argument owns one item, a
 * value with its default and its rule for what is valid. A value set as text, integer or real goes
 * into the item's m_valid, is tested by isInValid, and moves to m_value once it passes. A typed
 * command reaches the stored one through merge, which matches abbreviated names and hands the
 * values over as text. Refused values and unknown names are raised as CmdPoolErr classes, while a
 * missing required argument makes merge return false.
 */
#include "shell/cmdpool.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include "console/ask_lib.h"
#include "console/list_lib.h"
#include "xrayc/cln_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "CMDPOOL";
const int FacilityNumber = 2033;
const int DbgLevel = 10;

// Base of the errors raised here. It supplies the facility name, number and debug level, so a
// derived class adds just its own code, 1 to 6, and its text. The line is passed in by the raiser,
// because __LINE__ written here would name this constructor instead.
class CmdPoolErr : public xrayc::XCErr {
  public:
    CmdPoolErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

// Raised when a text can't be read as the item's kind, when a value fails the item's own test, and
// when a text is too long to save.
class CmdPoolBadValue : public CmdPoolErr {
  public:
    CmdPoolBadValue(int line, const std::string& detail)
        : CmdPoolErr(1, line, "Bad parameter-pool item=value: ") {
        appMessage(detail);
    }
};

class CmdPoolBadAlloc : public CmdPoolErr {
  public:
    explicit CmdPoolBadAlloc(int line)
        : CmdPoolErr(2, line, "Can't allocate memory for parameter pool item") {
        setNoMemory();
    }
};

// Raised when no argument answers to a name, and also when the argument found has no item to read
// or set.
class CmdPoolUnrecognizedArg : public CmdPoolErr {
  public:
    CmdPoolUnrecognizedArg(int line, const std::string& detail)
        : CmdPoolErr(3, line, "Unrecognized command argument: ") {
        appMessage(detail);
    }
};

// Comes from reading a real item as an integer; setting an integer item from a real that doesn't
// fit raises CmdPoolBadValue instead.
class CmdPoolRealAsInt : public CmdPoolErr {
  public:
    CmdPoolRealAsInt(int line, const std::string& detail)
        : CmdPoolErr(4, line, "Argument value doesn't fit in integer: ") {
        appMessage(detail);
    }
};

// A text item has a numeric reading only when it is a switch with a non-empty value; this and the
// next class report the other cases, split by the type the caller asked for.
class CmdPoolStringAsReal : public CmdPoolErr {
  public:
    CmdPoolStringAsReal(int line, const std::string& detail)
        : CmdPoolErr(5, line, "Can't interpret argument as real: ") {
        appMessage(detail);
    }
};

class CmdPoolStringAsInt : public CmdPoolErr {
  public:
    CmdPoolStringAsInt(int line, const std::string& detail)
        : CmdPoolErr(6, line, "Can't interpret argument as integer: ") {
        appMessage(detail);
    }
};

// Drops the "*" that marks how far a name may be shortened: "/BI*AS" gives "/BIAS".
// CmdCommand::store uses the result as the key in m_arg, so exact lookups need the full name
// without the mark.
std::string noStar(const std::string& s) {
    std::string r;
    for (char c : s)
        if (c != '*') r += c;
    return r;
}

// Halves go to the even neighbour, independent of the process's rounding mode.
double roundHalfEven(double d) {
    // floor goes down for negatives too, so diff lies in 0..1 for finite input: 2.5 has f 2 and
    // gives 2, 3.5 has f 3 and gives 4, and -2.5 has f -3, which is odd, and gives -2. A NaN or an
    // infinity passes through unchanged in kind, so callers must test the result with fitsInt
    // before converting it.
    double f = std::floor(d);
    double diff = d - f;
    if (diff > 0.5) return f + 1.0;
    if (diff < 0.5) return f;
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

bool fitsInt(double d) {
    // Both limits are exact as doubles. A NaN fails both comparisons and is refused, which matters
    // because converting a NaN or an out-of-range double to int is undefined.
    return d >= -2147483648.0 && d <= 2147483647.0;
}

// A double as a standard stream writes it by default: six significant digits.
std::string defaultText(double d) {
    std::ostringstream os;
    os << d;
    return os.str();
}

std::string intText(int i) {
    return std::to_string(i);
}

// Fixed notation at p digits while the menu precision is 1 or more, else scientific;
// a negative p is the stream default of 6.
std::string realText(double d, int precMenu, int p) {
    // precMenu picks the notation and p the digits, so saved text keeps the menu's notation but
    // may carry more digits. For 1234.5 with p 4, a precMenu of 2 gives "1234.5000" and a precMenu
    // of 0 gives "1.2345e+03".
    std::ostringstream os;
    if (precMenu >= 1)
        os << std::fixed;
    else
        os << std::scientific;
    os << std::setprecision(p < 0 ? 6 : p) << d;
    return os.str();
}

bool isBlankOrTab(const std::string& s) {
    return s.find_first_not_of(" \t") == std::string::npos;
}

// strtod must consume the whole text.
bool readWholeReal(const std::string& s, double* d) {
    const char* b = s.c_str();
    char* e = nullptr;
    double v = std::strtod(b, &e);
    // The first test catches text with no number at all, the empty text included; the second
    // catches anything left after the number, such as "12x". The result is stored after both, so
    // *d is untouched on failure.
    if (e == b || e != b + s.size()) return false;
    *d = v;
    return true;
}

// Integer text: a real form when a "." is present, else a decimal or "0x" hexadecimal word.
bool readIntText(const std::string& s, int* v, bool allowReal) {
    // Blank text is refused first; the substr below relies on there being a character that is
    // neither blank nor tab.
    if (isBlankOrTab(s)) return false;
    if (allowReal && s.find('.') != std::string::npos) {
        double d = 0.0;
        // The limits are whole numbers, so rounding a value that lies within them can't carry it
        // outside. "2.5" is read as 2 and "3.5" as 4.
        if (!readWholeReal(s, &d) || !fitsInt(d)) return false;
        *v = static_cast<int>(roundHalfEven(d));
        return true;
    }
    // Leading blanks are removed so that the "0x" test sees the first real character. The prefix
    // is cut off before the base 16 reading: "0x1F" passes on "1F" and gives 31.
    std::string rest = s.substr(s.find_first_not_of(" \t"));
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        return xrayc::strToIChecked(rest.substr(2), v, 16) == 0;
    return xrayc::strToIChecked(rest, v, 10) == 0;
}

std::string unreadable(const CmdPoolItem& item, const std::string& text) {
    return item.nameAndSerial() + "=\"" + text + "\"";
}

// A text value the configuration file could not hold whole: refused before it is taken.
template <typename Item>
void checkSavable(const Item& item, const std::string& candText, int line) {
    // The saved form is serial, "=", value, hence the 1: a serial of 4 characters leaves
    // cmdSavedLineMax - 5 for the value. The length is taken from m_valid and not from the typed
    // text, since validation may have put a longer full word in place of an abbreviation. Items
    // without a serial have no such limit.
    if (item.m_serial.empty() ||
        item.m_serial.size() + 1 + item.m_valid.size() <= static_cast<size_t>(cmdSavedLineMax))
        return;
    // The message quotes at most the first 40 characters of the text, as the whole of it is by
    // definition too long for a line.
    throw CmdPoolBadValue(line, item.nameAndSerial() + "=\"" + candText.substr(0, 40) +
                                    "...\": longer than a line of the configuration file takes (" +
                                    std::to_string(cmdSavedLineMax) + " characters with \"" +
                                    item.m_serial + "=\")");
}

// Step shared by every set operation: test the candidate in m_valid, then take it.
template <typename Item, typename T>
void validateAndSet(Item* item, const T& cand, const std::string& candText, int line) {
    // isInValid takes no candidate of its own and reads m_valid, so this assignment must come
    // before the call. After a refusal m_valid still holds the rejected candidate, while m_value
    // is unchanged.
    item->m_valid = cand;
    std::string reason;
    if (item->isInValid(&reason) != 0)
        throw CmdPoolBadValue(line, item->nameAndSerial() + "=\"" + candText + "\": " + reason);
    // The length test needs a string in m_valid, so it is compiled for text items alone. It runs
    // after isInValid to measure the final form of the value.
    if constexpr (std::is_same_v<T, std::string>) checkSavable(*item, candText, line);
    // Taken from m_valid and not from cand, because isInValid may have rewritten it, for instance
    // from an abbreviation to the full word.
    item->m_value = item->m_valid;
}

// Items copy only from an item of their own kind.
template <typename Item>
void copySameClass(Item* self, const CmdPoolItem& c) {
    // A mismatch is passed over without an error and leaves the target as it was. On a match the
    // whole object is assigned: name, serial, default and limits as well as the value. The cast is
    // tested besides m_type, because m_type is whatever the constructor was given and doesn't
    // prove the class.
    if (c.m_type != self->m_type) return;
    if (const auto* p = dynamic_cast<const Item*>(&c)) *self = *p;
}

// Asks until the item takes an answer; errors are shown and the question repeated.
template <typename Ask>
void promptUntilValid(Ask ask) {
    // The setter called inside ask raises on a bad answer, and that exception is what drives the
    // loop. It ends only when ask returns normally, so the item then holds an accepted value.
    for (;;) {
        try {
            ask();
            return;
        } catch (const std::exception& e) {
            listPutS(e.what());
        } catch (...) {
            listPutS("Unknown exception.");
        }
        listPutSN("");
    }
}

// Lets a yes/no switch be read as a number: a value starting with "Y" or "y" gives 1, any other
// non-empty value gives 0. Other argument types and empty switches raise, and asReal chooses just
// which error class that is.
int switchAsNumber(const CmdPoolItem& item, const std::string& value, bool asReal, int line) {
    if (item.m_argtype == cmdArgSwitch && !value.empty())
        return (value[0] == 'Y' || value[0] == 'y') ? 1 : 0;
    if (asReal) throw CmdPoolStringAsReal(line, item.m_name);
    throw CmdPoolStringAsInt(line, item.m_name);
}

void intSetFromReal(CmdPoolItem* item, double dval, int line) {
    // Rounding comes before the test so that 2147483647.4, which rounds to the largest int, is
    // accepted. The item's own setValueFromInt then applies its range or set, so both integer
    // classes share this step.
    double r = roundHalfEven(dval);
    // out-of-range reals would make the conversion undefined
    if (!fitsInt(r)) throw CmdPoolBadValue(line, unreadable(*item, defaultText(dval)));
    item->setValueFromInt(static_cast<int>(r));
}

// With a switch character other than "/", typed qualifiers carry that character while the
// command's own names begin with "/".
std::string normaliseSwitch(const std::string& argname) {
    // Names that already begin with "/" and positional names such as "$1" are returned as they
    // are. With "-" as the switch character, "-BIAS" becomes "/BIAS"; a name starting with
    // anything else is left alone.
    if (argname.empty() || argname[0] == '/' || argname[0] == '$') return argname;
    std::string sw = xrayc::clnSwitchChar();
    if (sw.empty() || sw[0] != argname[0]) return argname;
    return "/" + argname.substr(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CmdPoolItem

CmdPoolItem::CmdPoolItem(const std::string& name, const std::string& serial, CmdArgType argtype,
                         CmdItemType type, int prec_menu, int prec_serial)
    : m_name(name),
      m_serial(serial),
      m_prec_menu(prec_menu),
      m_prec_serial(prec_serial),
      m_argtype(argtype),
      m_type(type) {}

CmdPoolItem::~CmdPoolItem() = default;

// The form used in error texts: the item "/BI*AS" with serial "bias" reads "/BIAS [bias]".
std::string CmdPoolItem::nameAndSerial() const {
    return noStar(m_name) + " [" + m_serial + "]";
}

// ---------------------------------------------------------------------------------------
// CmdPoolInt

CmdPoolInt::CmdPoolInt(const std::string& name, const std::string& serial, CmdArgType argtype,
                       CmdItemType type, int value, int lo, int hi)
    : CmdPoolItem(name, serial, argtype, type),
      m_value(value),
      m_default(value),
      m_valid(0),
      m_lo(lo),
      m_hi(hi) {}

void CmdPoolInt::copy(const CmdPoolItem& c) {
    copySameClass(this, c);
}

// Copies through a base pointer without losing the derived class. CmdArgument depends on this to
// own an item whose class it doesn't know.
std::unique_ptr<CmdPoolItem> CmdPoolInt::clone() const {
    return std::make_unique<CmdPoolInt>(*this);
}

// Tests m_valid, not m_value, with both limits included. The reason is optional: a null errstr
// still gets the verdict.
int CmdPoolInt::isInValid(std::string* errstr) {
    if (m_valid >= m_lo && m_valid <= m_hi) return 0;
    if (errstr) *errstr = "value must be between " + intText(m_lo) + " and " + intText(m_hi);
    return -1;
}

// The kind is fixed by the class, independent of the m_type passed to the constructor.
CmdItemType CmdPoolInt::getType() const {
    return cmdInt;
}

void CmdPoolInt::valueAsString(std::string* s, bool) const {
    *s = intText(m_value);
}

void CmdPoolInt::setValueFromString(const std::string& s) {
    int v = 0;
    // A real form is allowed here, so "2.5" sets 2. The range test follows separately and raises
    // with its own reason, which keeps unreadable text and out-of-range values apart in the
    // message.
    if (!readIntText(s, &v, true)) throw CmdPoolBadValue(__LINE__, unreadable(*this, s));
    validateAndSet(this, v, s, __LINE__);
}

void CmdPoolInt::setValueFromInt(int ival) {
    validateAndSet(this, ival, intText(ival), __LINE__);
}

void CmdPoolInt::setValueFromReal(double dval) {
    intSetFromReal(this, dval, __LINE__);
}

int CmdPoolInt::valueAsInt() const {
    return m_value;
}

double CmdPoolInt::valueAsReal() const {
    return m_value;
}

void CmdPoolInt::promptConsole(const std::string& prompt) {
    promptUntilValid([&] { setValueFromInt(iask(prompt, m_value)); });
}

void CmdPoolInt::setToDefault() {
    // The default is the constructor's value. Neither the constructor nor this reset runs the
    // range test, so a default outside m_lo..m_hi is possible and is restored as it is.
    m_value = m_default;
}

// ---------------------------------------------------------------------------------------
// CmdPoolIntSet

CmdPoolIntSet::CmdPoolIntSet(const std::string& name, const std::string& serial, CmdArgType argtype,
                             CmdItemType type, int value, const std::vector<int>& set)
    : CmdPoolItem(name, serial, argtype, type),
      m_value(value),
      m_default(value),
      m_valid(0),
      m_set(set) {}

void CmdPoolIntSet::copy(const CmdPoolItem& c) {
    copySameClass(this, c);
}

std::unique_ptr<CmdPoolItem> CmdPoolIntSet::clone() const {
    return std::make_unique<CmdPoolIntSet>(*this);
}

int CmdPoolIntSet::isInValid(std::string* errstr) {
    // An empty set means there is no restriction, so any integer passes.
    if (m_set.empty()) return 0;
    for (int v : m_set)
        if (v == m_valid) return 0;
    if (errstr) *errstr = "invalid value: " + intText(m_valid);
    return -1;
}

CmdItemType CmdPoolIntSet::getType() const {
    return cmdIntSet;
}

void CmdPoolIntSet::valueAsString(std::string* s, bool) const {
    *s = intText(m_value);
}

void CmdPoolIntSet::setValueFromString(const std::string& s) {
    int v = 0;
    // Unlike CmdPoolInt, text with a "." is not rounded through a real here; it goes to the
    // integer reader as it stands.
    if (!readIntText(s, &v, false)) throw CmdPoolBadValue(__LINE__, unreadable(*this, s));
    validateAndSet(this, v, s, __LINE__);
}

void CmdPoolIntSet::setValueFromInt(int ival) {
    validateAndSet(this, ival, intText(ival), __LINE__);
}

void CmdPoolIntSet::setValueFromReal(double dval) {
    intSetFromReal(this, dval, __LINE__);
}

int CmdPoolIntSet::valueAsInt() const {
    return m_value;
}

double CmdPoolIntSet::valueAsReal() const {
    return m_value;
}

void CmdPoolIntSet::promptConsole(const std::string& prompt) {
    promptUntilValid([&] { setValueFromInt(iask(prompt, m_value)); });
}

void CmdPoolIntSet::setToDefault() {
    m_value = m_default;
}

// ---------------------------------------------------------------------------------------
// CmdPoolReal

CmdPoolReal::CmdPoolReal(const std::string& name, const std::string& serial, CmdArgType argtype,
                         CmdItemType type, int prec_menu, int prec_serial, double value, double lo,
                         double hi)
    : CmdPoolItem(name, serial, argtype, type, prec_menu, prec_serial),
      m_value(value),
      m_default(value),
      m_valid(0.0),
      m_lo(lo),
      m_hi(hi) {}

void CmdPoolReal::copy(const CmdPoolItem& c) {
    copySameClass(this, c);
}

std::unique_ptr<CmdPoolItem> CmdPoolReal::clone() const {
    return std::make_unique<CmdPoolReal>(*this);
}

int CmdPoolReal::isInValid(std::string* errstr) {
    // Written as a test for being inside the limits, so a NaN, which fails each comparison, is
    // refused.
    if (m_valid >= m_lo && m_valid <= m_hi) return 0;
    if (errstr)
        *errstr = "value must be between " + realText(m_lo, m_prec_menu, m_prec_menu) + " and " +
                  realText(m_hi, m_prec_menu, m_prec_menu);
    return -1;
}

CmdItemType CmdPoolReal::getType() const {
    return cmdReal;
}

// The menu shows m_prec_menu digits and other callers get m_prec_serial, so text read back from
// the saved form may hold more of the value than the menu displays.
void CmdPoolReal::valueAsString(std::string* s, bool bMenu) const {
    *s = realText(m_value, m_prec_menu, bMenu ? m_prec_menu : m_prec_serial);
}

void CmdPoolReal::setValueFromString(const std::string& s) {
    // strtod skips leading blanks by itself but stops before trailing ones, and readWholeReal
    // would then refuse "1.5 ". Spaces are therefore trimmed at both ends first.
    size_t b = s.find_first_not_of(' ');
    std::string t =
        b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
    double d = 0.0;
    // The test is on s and not on the trimmed t: an empty text counts as 0.0 and still has to pass
    // the range test, while a text of spaces alone raises.
    if (!s.empty() && !readWholeReal(t, &d)) throw CmdPoolBadValue(__LINE__, unreadable(*this, t));
    validateAndSet(this, d, t, __LINE__);
}

void CmdPoolReal::setValueFromInt(int ival) {
    // Every int is exact as a double, so going through the real setter loses nothing and keeps one
    // range test for both.
    setValueFromReal(static_cast<double>(ival));
}

void CmdPoolReal::setValueFromReal(double dval) {
    validateAndSet(this, dval, defaultText(dval), __LINE__);
}

int CmdPoolReal::valueAsInt() const {
    // the rounded value must fit (2147483647.4 does); a NaN fits nothing
    const double r = roundHalfEven(m_value);
    if (!fitsInt(r)) throw CmdPoolRealAsInt(__LINE__, m_name);
    return static_cast<int>(r);
}

double CmdPoolReal::valueAsReal() const {
    return m_value;
}

void CmdPoolReal::promptConsole(const std::string& prompt) {
    promptUntilValid([&] { setValueFromReal(ask(prompt, m_value)); });
}

void CmdPoolReal::setToDefault() {
    m_value = m_default;
}

// ---------------------------------------------------------------------------------------
// CmdPoolText

CmdPoolText::CmdPoolText(const std::string& name, const std::string& serial, CmdArgType argtype,
                         CmdItemType type, const std::string& value,
                         const std::vector<std::string>& set)
    : CmdPoolItem(name, serial, argtype, type), m_value(value), m_default(value), m_set(set) {}

void CmdPoolText::copy(const CmdPoolItem& c) {
    copySameClass(this, c);
}

std::unique_ptr<CmdPoolItem> CmdPoolText::clone() const {
    return std::make_unique<CmdPoolText>(*this);
}

int CmdPoolText::isInValid(std::string* errstr) {
    if (m_set.empty()) return 0;
    for (const std::string& w : m_set) {
        // The first word that matches wins, so the order of m_set decides between words that share
        // an abbreviation. The full word then replaces the candidate: "APP" against "APP*END"
        // stores "APPEND", and later comparisons need not deal with short forms.
        if (xrayc::strCompAbr(m_valid, w, true) == 0) {
            m_valid = noStar(w);
            return 0;
        }
    }
    if (errstr) *errstr = "unrecognized value: " + m_valid;
    return -1;
}

CmdItemType CmdPoolText::getType() const {
    return cmdText;
}

void CmdPoolText::valueAsString(std::string* s, bool) const {
    *s = m_value;
}

void CmdPoolText::setValueFromString(const std::string& s) {
    validateAndSet(this, s, s, __LINE__);
}

// Numbers are ignored without an error: a text item keeps its value when set from an integer or a
// real, and the caller gets no sign of it.
void CmdPoolText::setValueFromInt(int) {}

void CmdPoolText::setValueFromReal(double) {}

int CmdPoolText::valueAsInt() const {
    return switchAsNumber(*this, m_value, false, __LINE__);
}

double CmdPoolText::valueAsReal() const {
    return switchAsNumber(*this, m_value, true, __LINE__);
}

void CmdPoolText::promptConsole(const std::string& prompt) {
    promptUntilValid([&] { setValueFromString(sask(prompt, m_value)); });
}

void CmdPoolText::setToDefault() {
    m_value = m_default;
}

// ---------------------------------------------------------------------------------------
// CmdPoolTextCustom

CmdPoolTextCustom::CmdPoolTextCustom(const std::string& name, const std::string& serial,
                                     CmdArgType argtype, CmdItemType type, const std::string& value,
                                     PCMD_VALIDATOR validator, void* userdata)
    : CmdPoolItem(name, serial, argtype, type),
      m_value(value),
      m_default(value),
      m_VALIDATOR(validator),
      m_userdata(userdata) {}

void CmdPoolTextCustom::copy(const CmdPoolItem& c) {
    copySameClass(this, c);
}

std::unique_ptr<CmdPoolItem> CmdPoolTextCustom::clone() const {
    return std::make_unique<CmdPoolTextCustom>(*this);
}

int CmdPoolTextCustom::isInValid(std::string* errstr) {
    // Without a validator any text is accepted, subject to the line length test in validateAndSet.
    if (!m_VALIDATOR) return 0;
    // the validator may rewrite m_valid while it reads the text
    const std::string cand = m_valid;
    std::string reason;
    // The validator receives the item itself, so it may store a tidied form in m_valid, which
    // validateAndSet then takes as the value. A result other than 0 refuses the text.
    int r = m_VALIDATOR(cand, this, &reason, m_userdata);
    if (errstr) *errstr = reason;
    return r;
}

CmdItemType CmdPoolTextCustom::getType() const {
    return cmdTextCustom;
}

void CmdPoolTextCustom::valueAsString(std::string* s, bool) const {
    *s = m_value;
}

void CmdPoolTextCustom::setValueFromString(const std::string& s) {
    validateAndSet(this, s, s, __LINE__);
}

void CmdPoolTextCustom::setValueFromInt(int) {}

void CmdPoolTextCustom::setValueFromReal(double) {}

int CmdPoolTextCustom::valueAsInt() const {
    return switchAsNumber(*this, m_value, false, __LINE__);
}

double CmdPoolTextCustom::valueAsReal() const {
    return switchAsNumber(*this, m_value, true, __LINE__);
}

void CmdPoolTextCustom::promptConsole(const std::string& prompt) {
    promptUntilValid([&] { setValueFromString(sask(prompt, m_value)); });
}

void CmdPoolTextCustom::setToDefault() {
    m_value = m_default;
}

// The value already held is not tested against the new validator. The user data is kept as a plain
// pointer and clones copy that pointer, so it must outlive the item and its copies, and a
// validator run on a copy writes to the same record.
void CmdPoolTextCustom::setValidator(PCMD_VALIDATOR validator, void* userdata) {
    m_VALIDATOR = validator;
    m_userdata = userdata;
}

// ---------------------------------------------------------------------------------------
// CmdArgument

CmdArgument::CmdArgument()
    : m_argtype(cmdArgUnknown),
      m_item(nullptr),
      m_menuseq(0),
      m_menuid(0),
      m_required(false),
      m_legacy(false),
      m_present(false),
      m_menuletter(' ') {}

// The argument keeps a clone of the item, so the caller's item may be a local that ends right
// after the call. A null item gives an argument without one, which the lookups by value treat as
// unrecognized.
CmdArgument::CmdArgument(const std::string& name, CmdArgType argtype, const CmdPoolItem* item,
                         const std::string& prompt, bool required, char menuletter, int menuseq,
                         int menuid)
    : m_name(name),
      m_argtype(argtype),
      m_prompt(prompt),
      m_item(item ? item->clone() : nullptr),
      m_menuseq(menuseq),
      m_menuid(menuid),
      m_required(required),
      m_legacy(false),
      m_present(false),
      m_menuletter(menuletter) {}

CmdArgument::~CmdArgument() = default;

void CmdArgument::clear() {
    m_item.reset();
    m_name.clear();
    m_prompt.clear();
    m_argtype = cmdArgUnknown;
    m_menuletter = ' ';
    m_menuseq = 0;
    m_menuid = 0;
    m_required = false;
    m_legacy = false;
    m_present = false;
}

void CmdArgument::copy(const CmdArgument& c) {
    if (&c == this) return;
    // The clone is made before any member changes, so running out of memory there leaves this
    // argument as it was. The failure is turned into the pool's own error class.
    std::unique_ptr<CmdPoolItem> item;
    if (c.m_item) {
        try {
            item = c.m_item->clone();
        } catch (const std::bad_alloc&) {
            throw CmdPoolBadAlloc(__LINE__);
        }
    }
    m_item = std::move(item);
    m_name = c.m_name;
    m_argtype = c.m_argtype;
    m_prompt = c.m_prompt;
    m_menuseq = c.m_menuseq;
    m_menuid = c.m_menuid;
    m_required = c.m_required;
    m_legacy = c.m_legacy;
    m_present = c.m_present;
    m_menuletter = c.m_menuletter;
}

// ---------------------------------------------------------------------------------------
// CmdLessThan

bool CmdLessThan::operator()(const std::string& a, const std::string& b) const {
    // Compares without regard to case, so "/bias" and "/BIAS" are the same key, and a name sorts
    // before a longer one that begins with it. Equal names give false in both directions, as an
    // ordered map requires.
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // can be; the cast prevents that.
        int ca = std::toupper(static_cast<unsigned char>(a[i]));
        int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

// ---------------------------------------------------------------------------------------
// CmdCommand

CmdCommand::CmdCommand() : m_bPreamble(false) {}

CmdCommand::CmdCommand(const std::string& name, const std::string& serial, bool bPreamble)
    : m_name(name), m_noabr(noStar(name)), m_serial(serial), m_bPreamble(bPreamble) {}

CmdCommand::~CmdCommand() {
    clear();
}

void CmdCommand::clear() {
    // m_arg and m_ser hold plain pointers to arguments owned by m_owned, so both maps are emptied
    // before the owners are destroyed.
    m_arg.clear();
    m_ser.clear();
    m_owned.clear();
    m_name.clear();
    m_noabr.clear();
    m_serial.clear();
    m_bPreamble = false;
}

void CmdCommand::copy(const CmdCommand& c) {
    if (&c == this) return;
    clear();
    m_name = c.m_name;
    m_noabr = c.m_noabr;
    m_serial = c.m_serial;
    m_bPreamble = c.m_bPreamble;
    // Translates each argument of c to its new copy, which lets the serial map be rebuilt with
    // pointers into this command.
    std::map<const CmdArgument*, CmdArgument*> made;
    for (const auto& kv : c.m_arg) {
        if (!kv.second) continue;
        auto owned = std::make_unique<CmdArgument>();
        owned->copy(*kv.second);
        CmdArgument* a = owned.get();
        m_owned.push_back(std::move(owned));
        m_arg[kv.first] = a;
        made[kv.second] = a;
    }
    // only serials that lead to a copied argument; nothing may point back into c
    for (const auto& kv : c.m_ser) {
        auto it = made.find(kv.second);
        if (it != made.end()) m_ser[kv.first] = it->second;
    }
}

// Adds an argument or replaces the one with the same full name. The pointer returned belongs to
// this command and stays good until the argument is replaced or the command is cleared.
CmdArgument* CmdCommand::store(CmdPoolItem* item, const std::string& prompt, bool req, char letter,
                               int mseq, int menuid) {
    auto owned = std::make_unique<CmdArgument>(item->m_name, item->m_argtype, item, prompt, req,
                                               letter, mseq, menuid);
    CmdArgument* arg = owned.get();
    std::string key = noStar(item->m_name);
    auto it = m_arg.find(key);
    if (it != m_arg.end()) {
        CmdArgument* old = it->second;
        // Every serial that leads to the old argument goes first, whatever its text, since the new
        // item may have another serial and the old entry would be left pointing at a destroyed
        // argument.
        for (auto s = m_ser.begin(); s != m_ser.end();) {
            if (s->second == old)
                s = m_ser.erase(s);
            else
                ++s;
        }
        m_arg.erase(it);
        const auto own = std::find_if(m_owned.begin(), m_owned.end(),
                                      [old](const auto& a) { return a.get() == old; });
        // This destroys the old argument, so it comes after both maps have let go of it. Pointers
        // obtained earlier for that name end here.
        if (own != m_owned.end()) m_owned.erase(own);
    }
    m_owned.push_back(std::move(owned));
    m_arg[key] = arg;
    // If another argument already uses this serial, the serial now leads to the new one; the other
    // stays reachable by name.
    m_ser[item->m_serial] = arg;
    return arg;
}

CmdArgument* CmdCommand::addArgText(CmdArgType argtype, const std::string& itemname,
                                    const std::string& itemserial, const std::string& prompt,
                                    const std::string& val, const std::vector<std::string>& vset,
                                    bool req, char letter, int mseq, int menuid) {
    // The item is a local used as a pattern: store clones it into the new argument. The other
    // addArg functions work the same way and differ just in the class of item.
    CmdPoolText item(itemname, itemserial, argtype, cmdText, val, vset);
    return store(&item, prompt, req, letter, mseq, menuid);
}

CmdArgument* CmdCommand::addArgTextCustom(CmdArgType argtype, const std::string& itemname,
                                          const std::string& itemserial, const std::string& prompt,
                                          const std::string& val, PCMD_VALIDATOR V, void* userdata,
                                          bool req, char letter, int mseq, int menuid) {
    CmdPoolTextCustom item(itemname, itemserial, argtype, cmdTextCustom, val, V, userdata);
    return store(&item, prompt, req, letter, mseq, menuid);
}

CmdArgument* CmdCommand::addArgInt(CmdArgType argtype, const std::string& itemname,
                                   const std::string& itemserial, const std::string& prompt,
                                   int val, int lo, int hi, bool req, char letter, int mseq,
                                   int menuid) {
    CmdPoolInt item(itemname, itemserial, argtype, cmdInt, val, lo, hi);
    return store(&item, prompt, req, letter, mseq, menuid);
}

CmdArgument* CmdCommand::addArgIntSet(CmdArgType argtype, const std::string& itemname,
                                      const std::string& itemserial, const std::string& prompt,
                                      int val, const std::vector<int>& set, bool req, char letter,
                                      int mseq, int menuid) {
    CmdPoolIntSet item(itemname, itemserial, argtype, cmdIntSet, val, set);
    return store(&item, prompt, req, letter, mseq, menuid);
}

CmdArgument* CmdCommand::addArgReal(CmdArgType argtype, const std::string& itemname,
                                    const std::string& itemserial, const std::string& prompt,
                                    int pmenu, int pserial, double val, double lo, double hi,
                                    bool req, char letter, int mseq, int menuid) {
    CmdPoolReal item(itemname, itemserial, argtype, cmdReal, pmenu, pserial, val, lo, hi);
    return store(&item, prompt, req, letter, mseq, menuid);
}

CmdArgument* CmdCommand::findArg(const std::string& argname, bool bAbbr) const {
    // the name as given first, then with a switch character other than "/" read as "/"
    const std::string alt = normaliseSwitch(argname);
    const int tries = alt == argname ? 1 : 2;
    for (int t = 0; t < tries; ++t) {
        const std::string& name = t == 0 ? argname : alt;
        if (!bAbbr) {
            auto it = m_arg.find(name);
            if (it != m_arg.end()) return it->second;
            continue;
        }
        // The keys have no "*", so the shortest allowed form must come from the starred name. The
        // first match in the map's order is returned, with no check for a second argument that the
        // same abbreviation would fit.
        for (const auto& kv : m_arg) {
            const CmdArgument* a = kv.second;
            if (!a) continue;
            const std::string& starred = a->m_item ? a->m_item->m_name : a->m_name;
            if (xrayc::strCompAbr(name, starred, true) == 0) return kv.second;
        }
    }
    return nullptr;
}

// Tells whether the command c names the argument sFullName, in full or shortened. Each name in c
// is resolved against this command and compared by pointer, so the result is this command's
// argument and not the one in c; null means c doesn't give it.
CmdArgument* CmdCommand::match(const CmdCommand& c, const std::string& sFullName) const {
    CmdArgument* target = findArg(sFullName, false);
    if (!target) return nullptr;
    for (const auto& kv : c.m_arg)
        if (findArg(kv.first, true) == target) return target;
    return nullptr;
}

// Counts the arguments of one menu that share a letter and picks the one with sequence number
// iItem. With three items under "B" numbered 1 to 3 and iItem 2, it returns the second and sets
// *nItems to 3, so a null result with a count above 0 means the letter exists but the number
// doesn't.
CmdArgument* CmdCommand::findMenuLetter(char cLetter, int iMenu, int iItem, int* nItems) const {
    int n = 0;
    CmdArgument* found = nullptr;
    int want = std::toupper(static_cast<unsigned char>(cLetter));
    for (const auto& kv : m_arg) {
        CmdArgument* a = kv.second;
        if (!a || a->m_menuid != iMenu) continue;
        if (std::toupper(static_cast<unsigned char>(a->m_menuletter)) != want) continue;
        ++n;
        if (a->m_menuseq == iItem) found = a;
    }
    if (nItems) *nItems = n;
    return found;
}

namespace {

// Common lookup for the getters and setters below. It raises instead of returning null, so they
// can use the result directly, and the line passed in makes the error point at the accessor that
// was called.
CmdPoolItem* itemOf(const CmdCommand& cmd, const std::string& argname, bool bAbbr, int line) {
    CmdArgument* a = cmd.findArg(argname, bAbbr);
    if (!a || !a->m_item) throw CmdPoolUnrecognizedArg(line, argname);
    return a->m_item.get();
}

}  // namespace

std::string CmdCommand::getArgAsString(const std::string& argname, bool bAbbr) const {
    std::string s;
    // The false asks for the saved precision, so reals come back with m_prec_serial digits and not
    // the menu's.
    itemOf(*this, argname, bAbbr, __LINE__)->valueAsString(&s, false);
    return s;
}

int CmdCommand::getArgAsInt(const std::string& argname, bool bAbbr) const {
    return itemOf(*this, argname, bAbbr, __LINE__)->valueAsInt();
}

double CmdCommand::getArgAsReal(const std::string& argname, bool bAbbr) const {
    return itemOf(*this, argname, bAbbr, __LINE__)->valueAsReal();
}

// The setters change the value but not m_present; that flag records what a merge supplied.
void CmdCommand::setArgFromString(const std::string& argname, const std::string& sValue,
                                  bool bAbbr) {
    itemOf(*this, argname, bAbbr, __LINE__)->setValueFromString(sValue);
}

void CmdCommand::setArgFromInt(const std::string& argname, int ival, bool bAbbr) {
    itemOf(*this, argname, bAbbr, __LINE__)->setValueFromInt(ival);
}

void CmdCommand::setArgFromReal(const std::string& argname, double dval, bool bAbbr) {
    itemOf(*this, argname, bAbbr, __LINE__)->setValueFromReal(dval);
}

void CmdCommand::clearAllPresentFlags() {
    for (auto& kv : m_arg)
        if (kv.second) kv.second->m_present = false;
}

namespace {

// One pass of a merge: every typed value applied to cmd, in the typed command's order.
void mergePass(CmdCommand* cmd, const CmdCommand& typed) {
    for (const auto& kv : typed.m_arg) {
        // The typed name may be shortened, so it is resolved with abbreviations allowed; a name
        // that fits nothing ends the whole pass.
        CmdArgument* target = cmd->findArg(kv.first, true);
        if (!target) throw CmdPoolUnrecognizedArg(__LINE__, cmd->m_noabr + " " + kv.first);
        const CmdArgument* a = kv.second;
        if (!target->m_item || !a || !a->m_item) continue;
        std::string s;
        // Values cross as text, so the typed item and the stored one may be of different classes:
        // a typed text "12" can set an integer item, which does its own reading and testing.
        a->m_item->valueAsString(&s, false);
        // an empty positional parameter keeps the stored value
        if (target->m_argtype == cmdArgParameter && s.empty()) continue;
        target->m_item->setValueFromString(s);
        // Reached only once the value was accepted. A positional parameter skipped as empty stays
        // unmarked, so merge still reports it as missing if it is required.
        target->m_present = true;
    }
}

// The text of a required argument the typed command left out: its name, what it is, and how
// the command line gives it.
std::string missingArgument(const CmdCommand& cmd, const CmdArgument& a) {
    const std::string name = a.m_item ? a.m_item->m_name : a.m_name;
    std::string s = "Required argument " + name + " is missing";
    if (!a.m_prompt.empty()) {
        // a prompt may leave a parenthesis open ("($LOG appends to current logfile"): closed
        // here, so that the text around it reads whole
        const auto open = std::count(a.m_prompt.begin(), a.m_prompt.end(), '(') -
                          std::count(a.m_prompt.begin(), a.m_prompt.end(), ')');
        s += " (" + a.m_prompt + std::string(open > 0 ? static_cast<size_t>(open) : 0, ')') + ")";
    }
    std::string full;
    for (char ch : name)
        if (ch != '*') full += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (a.m_argtype != cmdArgParameter) {
        // the "*" marks how far the name may be shortened
        const size_t star = name.find('*');
        // Everything before the first "*" is at the same place in full, so the star's index is
        // also the length of the shortest form: "/BI*AS" has it at 3 and gives "/BI".
        const std::string shortest =
            star == std::string::npos ? std::string() : ", or as short as " + full.substr(0, star);
        return s + ": give it as " + full + "=value" + shortest;
    }
    // parameters are $1 to $9, then $A on: their place after the command
    const char k = full.size() == 2 ? full[1] : '\0';
    // "$3" gives 3, "$A" gives 10 and "$B" gives 11. A name that isn't two characters long, or
    // whose second one is no such digit or letter, gives 0, and the text then ends without a
    // place.
    const int n = k >= '1' && k <= '9' ? k - '0' : k >= 'A' && k <= 'Z' ? k - 'A' + 10 : 0;
    if (n == 0) return s;
    // The tens digit is tested first, because 11, 12 and 13 take "th" although they end in 1, 2
    // and 3: "$B" is the 11th value, while "$L" is the 21st.
    const char* th = n % 100 / 10 == 1 ? "th"
                     : n % 10 == 1     ? "st"
                     : n % 10 == 2     ? "nd"
                     : n % 10 == 3     ? "rd"
                                       : "th";
    const std::string verb = cmd.m_noabr.empty() ? std::string("the command") : cmd.m_noabr;
    return s + ": give it as the " + std::to_string(n) + th + " value after " + verb;
}

}  // namespace

// Two kinds of failure: an unknown name or a refused value raises, while a required argument that
// was not typed gives false with an explanation in sErr. By the time of a false return the typed
// values have been taken.
bool CmdCommand::merge(const CmdCommand& c, std::string* sErr) {
    clearAllPresentFlags();
    {
        // every value is tried on a copy first, so one bad value leaves this command as it was
        CmdCommand scratch;
        scratch.copy(*this);
        mergePass(&scratch, c);
    }
    mergePass(this, c);
    // Must follow the real pass, which sets the m_present flags tested here. It stops at the first
    // missing argument in the map's order, so the message names one even when several are absent.
    for (const auto& kv : m_arg) {
        const CmdArgument* a = kv.second;
        if (a && a->m_required && !a->m_present) {
            if (sErr) *sErr = missingArgument(*this, *a);
            return false;
        }
    }
    if (sErr) sErr->clear();
    return true;
}

void CmdCommand::print(PCMD_PUTLINEFUNC PUTLINE) const {
    if (!PUTLINE) return;
    std::ostringstream os;
    // Uses the starred name, and the argument lines below show it beside the map key, so a
    // mismatch between the two can be seen in the listing.
    os << "Command " << m_name << " [" << m_serial << "] at address "
       << static_cast<const void*>(this) << ", preamble = " << (m_bPreamble ? 1 : 0);
    PUTLINE(os.str());
    for (const auto& kv : m_arg) {
        const CmdArgument* a = kv.second;
        if (!a) continue;
        std::ostringstream ol;
        std::string value;
        if (a->m_item) a->m_item->valueAsString(&value, false);
        ol << "Argument at " << static_cast<const void*>(a) << ": "
           << (a->m_item ? a->m_item->m_name : a->m_name) << " -> " << kv.first << " ["
           << (a->m_item ? a->m_item->m_serial : std::string())
           << (a->m_legacy ? "] (**LEGACY**) = " : "]  = ") << value;
        PUTLINE(ol.str());
    }
}

// ---------------------------------------------------------------------------------------
// List validators

int cmdListOfIntValidator(const std::string& list, CmdPoolTextCustom*, std::string* errstr,
                          void* userdata) {
    // The cast is unchecked: the pointer registered with this validator must be a
    // CmdListOfIntUserData. The numbers read go into its m_vals, while the item's text stays as
    // typed.
    auto* ud = static_cast<CmdListOfIntUserData*>(userdata);
    std::string reason;
    int result = 0;
    if (!ud) {
        reason = "No list settings given";
        result = -1;
    } else {
        ud->m_nfound = xrayc::strParseListOfIntegers(list, &ud->m_vals, ud->m_minvals);
        // A negative count carries the position of the entry that couldn't be read, so -2 is
        // reported as position 2 and returned unchanged.
        if (ud->m_nfound < 0) {
            reason = "Can't interpret integer at position " + intText(-ud->m_nfound) + " in list";
            result = ud->m_nfound;
        } else {
            for (size_t i = 0; i < ud->m_vals.size(); ++i) {
                int v = ud->m_vals[i];
                if (v < ud->m_lo || v > ud->m_hi) {
                    // Positions count from 1, which also keeps the result nonzero for the first
                    // entry. For the values 3,12,5 and the range 0..10, the second fails and the
                    // result is -2.
                    int k = static_cast<int>(i) + 1;
                    reason = "Integer at position " + intText(k) + " in list is out of range [" +
                             intText(ud->m_lo) + "," + intText(ud->m_hi) + "]";
                    result = -k;
                    break;
                }
            }
        }
    }
    if (errstr && result != 0) *errstr = reason;
    return result;
}

// Reads a list whose entries are numbers or names, a name standing for m_ibase plus its index.
// With names OFF, ON, AUTO, an m_ibase of 0 and an m_minvals of 4, the list "ON,AUTO" fills m_vals
// with 1,2,2,2.
int cmdListOfEnumValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                           void* userdata) {
    auto* ud = static_cast<CmdListOfEnumUserData*>(userdata);
    if (!ud) {
        if (errstr) *errstr = "No list settings given";
        return -1;
    }
    std::vector<std::string> entries;
    const int n = xrayc::strParseList(list, &entries);
    ud->m_vals.clear();
    std::string normal;
    // An entry left blank repeats the one before it; at the start of the list there is none, so it
    // gets m_ibase.
    int prev = ud->m_ibase;
    int result = 0;
    bool numberOutOfRange = false;
    const int count = n > ud->m_minvals ? n : ud->m_minvals;
    int i = 0;
    for (; i < count; ++i) {
        // The index is compared with n first, since entries has nothing beyond it when the loop
        // runs on to reach m_minvals.
        if (i >= n || entries[i].empty()) {
            ud->m_vals.push_back(prev);
            continue;
        }
        const std::string& e = entries[i];
        int v = 0;
        const bool hex = e.size() >= 2 && e[0] == '0' && (e[1] == 'x' || e[1] == 'X');
        const int rc =
            hex ? xrayc::strToIChecked(e.substr(2), &v, 16) : xrayc::strToIChecked(e, &v, 10);
        // a number beyond the int range is out of range, not a word to look up
        const bool tooBig = rc == -1;
        const bool isNumber = rc == 0 || tooBig;
        bool read = isNumber;
        std::string word;
        if (!isNumber) {
            // Names are tried only when the entry isn't a number, and the first that fits is
            // taken, so the order of m_names sets both the value and the preference between
            // similar names.
            for (size_t w = 0; w < ud->m_names.size(); ++w) {
                if (xrayc::strCompAbr(e, ud->m_names[w], true) == 0) {
                    v = ud->m_ibase + static_cast<int>(w);
                    word = noStar(ud->m_names[w]);
                    read = true;
                    break;
                }
            }
        }
        if (read && item) {
            if (i > 0) normal += ",";
            normal += isNumber ? e : word;
        }
        // The range applies to names too: a name that is recognized but whose value lies outside
        // m_lo..m_hi is refused, and is reported as not in the list of names, while a number gets
        // the range message.
        if (!read || tooBig || v < ud->m_lo || v > ud->m_hi) {
            numberOutOfRange = isNumber;
            // Fills the places from the failed entry on, so m_vals has at least m_minvals values
            // even after a failure: failing at i 1 with m_minvals 4 leaves one value read and
            // three of m_ibase.
            for (int k = i; k < ud->m_minvals; ++k) ud->m_vals.push_back(ud->m_ibase);
            result = -(i + 1);
            break;
        }
        ud->m_vals.push_back(v);
        prev = v;
    }
    // On success this is the number of entries in the list, without those added to reach
    // m_minvals; on failure it is the negated position, the same as the result.
    ud->m_nfound = result == 0 ? n : result;
    if (result != 0) {
        if (errstr) {
            *errstr = "Input item " + intText(i + 1);
            if (numberOutOfRange) {
                *errstr += " is out of range [" + intText(ud->m_lo) + "," + intText(ud->m_hi) + "]";
            } else {
                *errstr += " is not in {";
                // The names are listed with their "*", which shows the user how far each may be
                // shortened.
                for (size_t w = 0; w < ud->m_names.size(); ++w) {
                    if (w > 0) *errstr += ",";
                    *errstr += ud->m_names[w];
                }
                *errstr += "}";
            }
        }
        return result;
    }
    if (item) item->m_valid = normal;
    return 0;
}
