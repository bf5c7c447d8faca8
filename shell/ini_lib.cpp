/*
 * Converts the command pool to text made of bracketed sections and name=value lines, and sets pool
 * values from such text. Saving first builds the whole text in memory, then hands it to a
 * temporary file that is committed over the target. Reading goes line by line: a section line
 * selects a command, and the item lines below it are looked up among that command's arguments and
 * passed on as strings. Both directions translate switches, which are digits in the file and Y or
 * N in the pool. No state is kept here between calls; what a read changes is the pool itself.
 */
#include "shell/ini_lib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "shell/cmdpool.h"
#include "shell/zentpool.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "INI";
constexpr int kFacilityNumber = 2032;
constexpr int kDbgLevel = 10;
constexpr int kLineBuf = cmdSavedLineMax + 1;  // a line of up to 1023 characters is read
constexpr int kDisplayLen = 40;                // file names in messages

// Gives the errors below one facility number, so a caller tells them apart by code: 1 input, 2
// temporary file, 3 reading, 4 writing, 5 an overlong line.
class IniErr : public xrayc::XCErr {
  public:
    IniErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(kFacilityNumber, ier, msg, Facility, line, kDbgLevel) {}
};

class IniErrInputINI : public IniErr {
  public:
    IniErrInputINI(int line, const std::string& name, const std::string& why)
        : IniErr(1, line, "Can't open INI file: " + name + ": " + why) {}
};

class IniErrTempINI : public IniErr {
  public:
    IniErrTempINI(int line, const std::string& name, const std::string& why)
        : IniErr(2, line, "Can't open temporary INI file: " + name + ": " + why) {}
};

class IniErrReadINI : public IniErr {
  public:
    IniErrReadINI(int line, const std::string& name, const std::string& why)
        : IniErr(3, line, "Error reading INI file: " + name + ": " + why) {}
};

class IniErrWriteINI : public IniErr {
  public:
    IniErrWriteINI(int line, const std::string& name, const std::string& why)
        : IniErr(4, line, "Error writing INI file: " + name + ": " + why) {}
};

class IniErrLongLine : public IniErr {
  public:
    IniErrLongLine(int line, const std::string& name, const std::string& item)
        : IniErr(5, line,
                 "Can't write INI file: " + name + ": the line of " + item + " is longer than " +
                     std::to_string(cmdSavedLineMax) + " characters") {}
};

// Shortens the translated name for messages only; files are opened by the full name.
std::string displayName(const std::string& file, const std::string& dflt) {
    std::string t;
    xrayc::fnmTranslate(file, dflt, &t);
    return xrayc::fnmTrim(t, kDisplayLen);
}

// Blanks (not tabs) removed from both ends; a text of blanks only stays whole.
std::string trimBlanks(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return s;
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Optional sign and decimal digits, nothing else; *nonZero tells whether any digit is not 0.
bool readsAsDecimal(const std::string& s, bool* nonZero) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An empty text or a lone sign is no number, and *nonZero then keeps the value the caller gave
    // it.
    if (i == s.size()) return false;
    *nonZero = false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        if (s[i] != '0') *nonZero = true;
    }
    return true;
}

// Changes only the letters a to z, so the result does not depend on the locale.
std::string upperCase(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A switch is saved as 1 or 0.
std::string fileValue(const CmdArgument& a) {
    std::string v;
    a.m_item->valueAsString(&v, false);
    if (a.m_argtype != cmdArgSwitch) return v;
    bool nonZero = false;
    // Any decimal counts as a flag here: 2 and -1 are saved as 1, while +0 and 00 are saved as 0.
    if (readsAsDecimal(v, &nonZero)) return nonZero ? "1" : "0";
    // A single character other than Y or y, such as N, becomes 0; longer text goes to the file
    // uninterpreted.
    if (v.size() == 1) return (v[0] == 'Y' || v[0] == 'y') ? "1" : "0";
    return v;
}

// The file is never given a line that its own reader would not take whole.
void appendLine(const std::string& line, const std::string& shown, const std::string& display,
                std::string* text) {
    // The line break is not counted, so a line of exactly cmdSavedLineMax characters passes; the
    // reader's buffer has one place more than that.
    if (line.size() > static_cast<size_t>(cmdSavedLineMax))
        throw IniErrLongLine(__LINE__, display, shown);
    *text += line + "\n";
}

void appendSection(const CmdCommand& cmd, const std::string& display, std::string* text) {
    appendLine("[" + cmd.m_serial + "]", "[" + cmd.m_serial + "]", display, text);
    for (const auto& [serial, a] : cmd.m_ser) {
        // Legacy arguments are left out of new files, but iniRead does not test the flag, so an
        // older file that holds them still sets them.
        if (a == nullptr || a->m_item == nullptr || a->m_legacy || serial.empty()) continue;
        appendLine(serial + "=" + fileValue(*a), cmd.m_serial + " " + serial, display, text);
    }
    *text += "\n";
}

std::string poolText(const std::string& display) {
    std::string text;
    // Two passes over the pool put the preamble commands first and keep the pool's own order
    // within both groups.
    for (const bool preamble : {true, false})
        for (const auto& cmd : zentPool())
            if (cmd != nullptr && cmd->m_bPreamble == preamble && !cmd->m_serial.empty())
                appendSection(*cmd, display, &text);
    return text;
}

// Compares without regard to case and returns the first match, or null when there is none. The
// pool keeps ownership of the command.
CmdCommand* findBySerial(const std::string& serial) {
    const std::string want = upperCase(serial);
    for (const auto& cmd : zentPool())
        if (cmd != nullptr && !cmd->m_serial.empty() && upperCase(cmd->m_serial) == want)
            return cmd.get();
    return nullptr;
}

}  // namespace

bool iniIsSection(const std::string& line, std::string* s) {
    const size_t open = line.find_first_not_of(" \t");
    if (open == std::string::npos || line[open] != '[') return false;
    const size_t close = line.find(']');
    // Requires at least one character between the brackets: "[]" has open 0 and close 1 and fails,
    // "[A]" has close 2 and passes. Text after the first "]" is ignored.
    if (close == std::string::npos || close < open + 2) return false;
    *s = trimBlanks(line.substr(open + 1, close - open - 1));
    return true;
}

bool iniIsItem(const std::string& line, std::string* name, std::string* value) {
    // The first "=" divides the line, so a value may hold more of them: "A=b=c" gives the name A
    // and the value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const size_t first = line.find_first_not_of(" \t");
    // Rejects a line without a name: in "  =5" both positions are 2. The "=" itself is not blank,
    // so first is a valid position here.
    if (first >= eq) return false;
    std::string n = line.substr(first, eq - first);
    n.erase(n.find_last_not_of(' ') + 1);
    *name = n;
    *value = trimBlanks(line.substr(eq + 1));
    return true;
}

void iniWrite(const std::string& file, const std::string& dflt) {
    std::string target;
    xrayc::fnmTranslate(file, dflt, &target);
    const std::string targetDisplay = xrayc::fnmTrim(target, kDisplayLen);
    // Built before any file is opened, so a line that is too long raises while the disk is still
    // untouched.
    const std::string text = poolText(targetDisplay);
    // a save must not rename its file over a pipe or a device, nor write into one
    if (const std::string kind = xrayc::filSpecialKind(target); !kind.empty())
        throw IniErrWriteINI(__LINE__, targetDisplay, "it is " + kind + ", not a regular file");
    xrayc::XCTempFile out;
    std::string why;
    if (out.open(target, "", false, &why) != 0)
        throw IniErrTempINI(__LINE__, displayName(target, ""), why);
    if (out.file().puts(text) != 0) {
        // The reason is taken from the file before abandon gives that file up.
        why = out.file().getLastErrAsExc().what();
        out.abandon();
        throw IniErrWriteINI(__LINE__, targetDisplay, why);
    }
    if (out.commit(&why) != 0) throw IniErrWriteINI(__LINE__, targetDisplay, why);
}

void iniRead(const std::string& file, const std::string& dflt) {
    const std::string display = displayName(file, dflt);
    xrayc::XCFile f(file, dflt, "r");
    if (f.getLastError() != 0 || f.getFp() == nullptr)
        throw IniErrInputINI(__LINE__, display, f.getLastErrAsExc().what());

    // Null until a known section is met, and null again after an unknown one, so items outside
    // known sections are skipped instead of landing in the previous command.
    CmdCommand* current = nullptr;
    char buf[kLineBuf];
    for (int lineNo = 1;; ++lineNo) {
        int n = 0;
        const int rc = f.getlineXc(buf, kLineBuf, &n, true);
        if (rc == -1) break;
        if (rc != 0)
            throw IniErrReadINI(
                __LINE__, display,
                "line " + std::to_string(lineNo) + ": " + f.getLastErrAsExc().what());
        // The line is checked over its full length n, since a NUL inside it would pass unnoticed
        // by code that stops at the first one.
        if (const int pos = xrayc::strFindNul(buf, static_cast<size_t>(n)); pos >= 0)
            throw IniErrReadINI(__LINE__, display,
                                "line " + std::to_string(lineNo) + ": " + xrayc::strNulText(pos));
        const std::string line(buf, static_cast<size_t>(n));

        std::string section;
        if (iniIsSection(line, &section)) current = findBySerial(section);
        if (current == nullptr) continue;

        std::string name, value;
        if (!iniIsItem(line, &name, &value)) continue;
        const auto it = current->m_ser.find(upperCase(name));
        if (it == current->m_ser.end() || it->second == nullptr || it->second->m_item == nullptr)
            continue;
        CmdArgument* a = it->second;
        if (a->m_argtype == cmdArgSwitch) {
            bool nonZero = false;
            // The counterpart of fileValue: 1 becomes Y and 0 becomes N. Text that is not a
            // decimal, such as Y itself, is passed on as it stands.
            if (readsAsDecimal(value, &nonZero)) value = nonZero ? "Y" : "N";
        }
        try {
            a->m_item->setValueFromString(value);
        } catch (xrayc::XCErr& e) {
            // the argument's own error, so callers still see its family and code
            e.appMessage(" in INI file " + display + ", line " + std::to_string(lineNo));
            throw;
        }
    }
    f.close();
}
