/*
 * Holds the run-wide settings and drives the text menus through which a person edits a command's
 * arguments. A menu is a string in a small markup; pgmDrawMenu walks it, and pgmDrawMenuItem draws
 * one piece and returns where the next begins. pgmGetMenuCommand repeats drawing, reading a key
 * and editing the arguments tied to that key, until the key is one of the caller's actions. The
 * arguments are edited in place, so the next drawing shows the new values. pgmCmdScript goes the
 * other way and writes a command with its values as lines of a command script.
 */
#include "shell/pgm_lib.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>

#include "console/ansi_lib.h"
#include "console/list_lib.h"
#include "shell/trovlib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

namespace {

// Marks a thread count that was not chosen; 0 and negative counts can be set, so they cannot serve
// as the mark.
constexpr int kNotSet = -9999;
constexpr int mmaxThreads = 128;
constexpr size_t kLineMax = 1023;  // characters of a menu key line that count
constexpr int kRuleWidth = 79;

// Attributes of the console layer's colour table.
constexpr int kAttrReset = 0;
constexpr int kAttrLabel = 3;
constexpr int kAttrKey = 4;
constexpr int kAttrRule = 6;
constexpr int kAttrValue = 8;

// Guards the stored command line; lives for the whole process, outside the state record.
std::mutex& cmdLineMutex() {
    // Created on first use, which makes it usable even from code that runs before this file's own
    // globals are set up.
    static std::mutex m;
    return m;
}

// The run-wide settings, written only by this file's setters: the counts and the batch flag on
// the main thread before the worker pool exists and read from any thread after, hence atomics;
// the command line with its mutex held.
struct PgmState {
    std::atomic<int> mnThreads{kNotSet};
    std::atomic<int> mnIOThreads{0};
    std::atomic<bool> mbBatchMode{false};
    std::string msCmdLine;
};
PgmState s_pgm;

// An item ends at the next key or line break.
constexpr const char* kItemEnd = "[|\n";

bool isActionKey(const std::string& actions, char c) {
    const auto up = [](char x) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
    };
    for (char a : actions)
        if (up(a) == up(c)) return true;
    return false;
}

// One line of standard input, at most kLineMax characters of it kept; false at the end of
// input with nothing read.
bool readKeyLine(std::string* line) {
    line->clear();
    // Lives until the function returns, so the wait is marked for the whole of the read.
    const xrayc::SigAwaitingInput waiting("in a menu");
    int c;
    bool any = false;
    while ((c = std::getc(stdin)) != EOF) {
        any = true;
        if (c == '\n') break;
        // Characters past the limit are still read, just not kept; otherwise the tail of a long
        // line would be taken as the next menu command.
        if (line->size() < kLineMax) line->push_back(static_cast<char>(c));
    }
    // A last line without a line break still counts as input, and so does an empty line; only an
    // immediate end of input gives false.
    return any;
}

std::string noStar(const std::string& s) {
    std::string r;
    for (char c : s)
        if (c != '*') r += c;
    return r;
}

// The second argument must be an upper-case letter, from which the lower-case form is computed. An
// empty text begins with nothing.
bool beginsWith(const std::string& s, char upper) {
    return !s.empty() && (s[0] == upper || s[0] == upper - 'A' + 'a');
}

}  // namespace

void pgmSetNThreads(int n) {
    s_pgm.mnThreads = n;
}

// The limits are applied on reading, not on setting: a stored 0 gives 1 and a stored 500 gives
// 128. Without a stored count the number of logical processors is used.
int pgmGetNThreads() {
    const int n = s_pgm.mnThreads.load();
    if (n == kNotSet) return xrayc::thrGetNumLogicalProcessors();
    if (n < 1) return 1;
    if (n > mmaxThreads) return mmaxThreads;
    return n;
}

int pgmGetMaxThreads() {
    return mmaxThreads;
}

void pgmSetIOThreads(int n) {
    // Clamps to 0 or 1, so a larger request still means one I/O thread.
    s_pgm.mnIOThreads = n < 0 ? 0 : (n > 1 ? 1 : n);
}

int pgmGetIOThreads() {
    return s_pgm.mnIOThreads.load();
}

void pgmSetBatchMode(bool b) {
    s_pgm.mbBatchMode = b;
}

bool pgmGetBatchMode() {
    return s_pgm.mbBatchMode.load();
}

void pgmSetCommandLine(const std::string& s) {
    std::lock_guard<std::mutex> lock(cmdLineMutex());
    s_pgm.msCmdLine = s;
}

std::string pgmGetCommandLine() {
    // The lock is held while the returned copy is made, so a caller never sees a half-written
    // text.
    std::lock_guard<std::mutex> lock(cmdLineMutex());
    return s_pgm.msCmdLine;
}

void pgmPutLineStamped(const std::string& s, PCMD_PUTLINEFUNC putline, bool bIsolated) {
    std::string stamp;
    xrayc::timGetAsAscii(true, true, &stamp, false);
    if (bIsolated) putline("");
    putline(s + " " + stamp);
    if (bIsolated) putline("");
}

// ---------------------------------------------------------------------------------------
// Menus

void pgmDrawColorizedItem(const std::string& key, const std::string& label,
                          const std::string& value) {
    if (!key.empty()) {
        listSetAttr(kAttrKey);
        listPutS(key);
    }
    if (!label.empty()) {
        listSetAttr(kAttrLabel);
        listPutS(label);
    }
    if (!value.empty()) {
        listSetAttr(kAttrValue);
        listPutS(value);
    }
}

void pgmDrawHoriz() {
    listSetAttr(kAttrRule);
    listPutSN(std::string(kRuleWidth, '_'));
}

// Returns the index just after what was drawn, or -1 when istart is out of range or the text there
// does not fit the markup. An item's end is the index of its terminator, which then starts the
// next call.
int pgmDrawMenuItem(const std::string& menu, const CmdCommand* cmd, int iMenu, int istart,
                    const std::string& actions) {
    const size_t npos = std::string::npos;
    const size_t size = menu.size();
    if (istart < 0 || static_cast<size_t>(istart) >= size) return -1;
    const size_t start = static_cast<size_t>(istart);
    const char c = menu[start];

    if (c == '\n') {
        listPutS("\n");
        return istart + 1;
    }

    if (c == '_') {
        // A run of underscores and line breaks is drawn as one rule, so its length in the menu
        // string does not matter and blank lines right after it vanish.
        const size_t next = menu.find_first_not_of("_\n", start);
        pgmDrawHoriz();
        return next == npos ? static_cast<int>(size) : static_cast<int>(next);
    }

    // A bracketed letter that is an action has no value to show, so it is drawn like the "|X|"
    // form instead of being searched for "~".
    const bool bActionInBrackets = c == '[' && start + 2 < size && menu[start + 2] == ']' &&
                                   isActionKey(actions, menu[start + 1]);
    if (c == '|' || bActionInBrackets) {
        if (start + 2 >= size || menu[start + 2] != (c == '|' ? '|' : ']')) return -1;
        const size_t labelStart = start + 3;
        if (labelStart >= size) return -1;
        // For "|Q|Quit" and a line break, the label starts at 3 and ends at 7; "[Q]" and "Quit"
        // are drawn and 7 is returned. An item without a terminator is refused.
        const size_t term = menu.find_first_of(kItemEnd, labelStart);
        if (term == npos) return -1;
        pgmDrawColorizedItem(std::string("[") + menu[start + 1] + "]",
                             menu.substr(labelStart, term - labelStart), "");
        return static_cast<int>(term);
    }

    if (c == '[') {
        if (start + 2 >= size || menu[start + 2] != ']') return -1;
        const char letter = menu[start + 1];
        const std::string key = menu.substr(start, 3);
        int n = 0;
        const CmdArgument* arg = cmd ? cmd->findMenuLetter(letter, iMenu, 0, &n) : nullptr;
        size_t pos = start + 3;
        // with no argument of this letter one field is still drawn, full of "?"
        const int nFields = n > 0 ? n : 1;
        for (int i = 0; i < nFields; ++i) {
            // Several arguments may share a letter, and they fill successive "~" runs of the same
            // item: in "[L]From ~~~ to ~~~" the second label is " to ".
            const size_t tilde = menu.find('~', pos);
            if (tilde == npos) return -1;
            const bool last = i == nFields - 1;
            // An inner field ends with its "~" run, leaving what follows as the next label. The
            // last one reaches to the item's end, so a unit written after the run is drawn in the
            // value's colour.
            const size_t end =
                last ? menu.find_first_of(kItemEnd, tilde) : menu.find_first_not_of('~', tilde);
            if (end == npos) return -1;
            std::string field = menu.substr(tilde, end - tilde);
            if (arg == nullptr) {
                for (char& f : field)
                    if (f == '~') f = '?';
            } else if (arg->m_item != nullptr) {
                // With "~~~~", the value 12 is shown as "12" and two blanks, and ABCDEF as ABCD.
                // The width is fixed by the menu, so columns stay aligned.
                std::string v;
                arg->m_item->valueAsString(&v, true);
                // the value is cut to the "~" run; what follows the run stays as drawn
                for (size_t k = 0; k < field.size(); ++k)
                    if (field[k] == '~') field[k] = k < v.size() ? v[k] : ' ';
            }
            // The key is drawn with the first field only; later fields continue the same item.
            pgmDrawColorizedItem(i == 0 ? key : std::string(), menu.substr(pos, tilde - pos),
                                 field);
            pos = end;
            arg = cmd ? cmd->findMenuLetter(letter, iMenu, i + 1, nullptr) : nullptr;
        }
        return static_cast<int>(pos);
    }

    return -1;
}

void pgmDrawMenu(const std::string& title, const std::string& menu, const CmdCommand* cmd,
                 int iMenu, const std::string& actions) {
    ansiClear();
    ansiHome();
    if (!title.empty()) {
        listSetAttr(kAttrLabel);
        listPutSN(title);
    }
    const int size = static_cast<int>(menu.size());
    int pos = 0;
    while (pos >= 0 && pos < size) pos = pgmDrawMenuItem(menu, cmd, iMenu, pos, actions);
    listSetAttr(kAttrReset);
}

// Returns the key as typed, in either case, so callers must accept both. An argument's letter is
// handled before the action test, so a key that is both edits first and then returns.
char pgmGetMenuCommand(const std::string& menu, CmdCommand* cmd, int iMenu,
                       const std::string& actions, const std::string& title) {
    std::string upper = actions;
    for (char& a : upper)
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');

    for (;;) {
        pgmDrawMenu(title, menu, cmd, iMenu, actions);
        listPutSN("");
        listPutS("Command: ");
        // The prompt has no line break, so it could stay in the output buffer while the program
        // waits for input.
        std::fflush(stdout);

        std::string line;
        if (!readKeyLine(&line)) {
            // nobody is left to type: leave the menu as by its quit key
            listPutSN("");
            // Without a Q among the actions the first action is returned, in upper case, or a zero
            // character when there are none. Looping again would meet the same end of input.
            if (upper.find('Q') != std::string::npos) return 'Q';
            return upper.empty() ? '\0' : upper[0];
        }
        const size_t first = line.find_first_not_of(" \t");
        // A blank line just redraws the menu; otherwise the first character that is not a blank or
        // tab is the key and the rest is ignored.
        if (first == std::string::npos) continue;
        const char key = line[first];

        int n = 0;
        CmdArgument* arg = cmd ? cmd->findMenuLetter(key, iMenu, 0, &n) : nullptr;
        if (n > 0) {
            // A switch that is alone on its letter is flipped without a question. A value
            // beginning with neither Y nor N is left alone, and several arguments on one letter
            // are all prompted for in turn.
            if (n == 1 && arg != nullptr && arg->m_item != nullptr &&
                arg->m_argtype == cmdArgSwitch) {
                std::string v;
                arg->m_item->valueAsString(&v, false);
                if (beginsWith(v, 'Y'))
                    arg->m_item->setValueFromString("N");
                else if (beginsWith(v, 'N'))
                    arg->m_item->setValueFromString("Y");
            } else {
                listPutSN("");
                for (int i = 0; i < n; ++i) {
                    CmdArgument* a = cmd->findMenuLetter(key, iMenu, i, nullptr);
                    if (a != nullptr && a->m_item != nullptr) a->m_item->promptConsole(a->m_prompt);
                }
            }
        }

        char ukey = key;
        if (ukey >= 'a' && ukey <= 'z') ukey = static_cast<char>(ukey - 'a' + 'A');
        if (upper.find(ukey) != std::string::npos) return key;
    }
}

// ---------------------------------------------------------------------------------------
// Command script lines

void pgmCmdScript(const CmdCommand& cmd, int width) {
    try {
        const std::string swText = trovSwitchChar();
        const char sw = swText.empty() ? '/' : swText[0];
        // Beyond the switch character, blanks, commas and tabs, a quote or "!" would be read
        // as a substitution or a remark by the command reader.
        std::string needQuotes = " ,\t'!";
        needQuotes += sw;

        // A positional value left empty keeps its place only when a later one is given:
        // written as '' so that the later values are not read one position too early.
        const CmdArgument* lastGivenParam = nullptr;
        // Runs through the arguments once beforehand, because whether an empty positional value
        // needs a place holder depends on the values after it.
        for (const auto& [k, a] : cmd.m_arg) {
            if (a == nullptr || a->m_item == nullptr || a->m_argtype != cmdArgParameter) continue;
            std::string v;
            a->m_item->valueAsString(&v, false);
            if (!v.empty()) lastGivenParam = a;
        }
        bool beforeLastParam = lastGivenParam != nullptr;

        listWrite("", false, false);
        listWrite("!" + std::string(52, '='), false, false);
        listWrite("", true, true);

        std::string line = cmd.m_noabr;
        for (const auto& [k, a] : cmd.m_arg) {
            if (a == nullptr || a->m_item == nullptr) continue;
            std::string name = noStar(a->m_item->m_name);
            // Option names are stored with "/", so they are rewritten when another switch
            // character is in force.
            if (sw != '/')
                for (char& ch : name)
                    if (ch == '/') ch = sw;
            std::string value;
            a->m_item->valueAsString(&value, false);
            if (value.find_first_of(needQuotes) != std::string::npos) value = '"' + value + '"';

            std::string word;
            if (a->m_argtype == cmdArgSwitch) {
                // A switch appears by name alone when it is on; when it is off it adds nothing to
                // the line.
                if (!beginsWith(value, 'Y')) continue;
                word = name;
            } else if (a->m_argtype == cmdArgParameter) {
                // With three positional values, empty, A and empty, the first is written as '' and
                // the second as A; the third has nothing after it to protect and stays empty.
                word = value.empty() && beforeLastParam ? std::string("''") : value;
                if (a == lastGivenParam) beforeLastParam = false;
            } else {
                word = name + "=" + value;
            }

            // With a width of 80, a line of 60 characters and a word of 20 make 80, more than 78,
            // so the line is closed with " &" and the word opens the next one. Words are never
            // split, so a very long one can exceed the width.
            if (static_cast<int>(line.size() + word.size()) > width - 2) {
                listWrite(line + " &", false, false);
                line = " ";
            } else {
                line += ' ';
            }
            line += word;
        }
        if (!line.empty()) listWrite(line, false, false);
        listWrite("", false, false);
    } catch (...) {
        // a listing without its script lines is better than a failed command
    }
}
