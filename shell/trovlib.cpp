/*
 * Reads command lines from pushed lines, command files or the console, splits them into verb,
 * parameters and qualifiers, and matches the verb with a command of the pool. Control runs from
 * trov through trovGetCommand and trovParse to trovGetLine, then to trovGetToken for each token.
 * They share s_trov, whose stack has the console at the bottom and one entry for each open command
 * file; a file's %1 to %0 come from the entry below its own. trovGetValue gives parts of the last
 * line parsed. Syntax, file and input errors are thrown, and trov turns them into a result after
 * dropping pending input.
 */
#include "shell/trovlib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <system_error>

#include "xrayc/dbg_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "TROV";
const int FacilityNumber = 2036;
const int DbgLevel = 10;

// Base of the reader's errors; ier numbers the kind. The classes that concern a file pass fixed
// text here and append the file, line and cause with appMessage.
class TrovErr : public xrayc::XCErr {
  public:
    TrovErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class TrovErrReadCmdFile : public TrovErr {
  public:
    TrovErrReadCmdFile(int line, const std::string& detail)
        : TrovErr(2, line, "Error reading command file: ") {
        appMessage(detail);
    }
};

class TrovErrCmdOpen : public TrovErr {
  public:
    TrovErrCmdOpen(int line, const std::string& detail)
        : TrovErr(3, line, "Can't open command file: ") {
        appMessage(detail);
    }
};

class TrovErrBadConsoleInput : public TrovErr {
  public:
    explicit TrovErrBadConsoleInput(int line)
        : TrovErr(4, line, "Too many retries reading console input") {}
};

class TrovErrConsoleNul : public TrovErr {
  public:
    TrovErrConsoleNul(int line, int col)
        : TrovErr(6, line, "NUL byte in console input, column " + std::to_string(col)) {}
};

class TrovErrUnfinished : public TrovErr {
  public:
    TrovErrUnfinished(int line, const std::string& detail)
        : TrovErr(7, line, "Command continued with '&' past the end of command file: ") {
        appMessage(detail);
    }
};

class TrovErrCmdRecursive : public TrovErr {
  public:
    TrovErrCmdRecursive(int line, const std::string& detail)
        : TrovErr(8, line, "Command file calls itself: ") {
        appMessage(detail);
    }
};

class TrovErrCmdTooDeep : public TrovErr {
  public:
    TrovErrCmdTooDeep(int line, int depth, const std::string& detail)
        : TrovErr(9, line,
                  "Command files nested deeper than " + std::to_string(depth) + " levels: ") {
        appMessage(detail);
    }
};

// Takes the finished message, with the shown line and caret, from trovThrowSyntax.
class TrovErrSyntax : public TrovErr {
  public:
    TrovErrSyntax(int line, const std::string& msg) : TrovErr(5, line, msg) {}
};

// One entry of the reading stack: the console (entry 0) or an open command file.
struct TrovContext {
    // Not opened in the console's entry, which is read through std::cin.
    xrayc::XCFile m_f;
    // Arguments of the last command parsed in this context, switches included; a file called by
    // that command reads them as %1 to %0.
    std::vector<std::string> m_args;
    std::string m_name;
    // Physical lines read so far, so the last one's number counted from 1; the lines of a
    // continued command count one by one.
    int m_lineno = 0;
    // the file itself, whatever name reached it: a call of a file already open is refused
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Buffers are declared one larger, for the terminating null.
const int kLineMax = 8191;  // characters of one physical line
const int kConsoleRetries = 100;
const int kMaxCmdFiles = 16;  // command files open at once, the outermost included

// The reader's state, written only by this file: the reading stack, the lines pushed on it,
// the prompt, the batch flag of one read, the last line read and the switch character.
struct TrovState {
    // One entry means console input, two or more mean that a command file is being read.
    std::vector<std::unique_ptr<TrovContext>> mCmdStack;
    // The last element is read first, ahead of any file or the console.
    std::vector<std::string> mPushedLines;
    std::string mPrompt = "TROV> ";
    bool mbBatchMode = false;
    std::string mTrovLine;
    // The tokens after substitution, joined by single blanks.
    std::string mReconstructedLine;
    std::string msSwitchChar;  // KUVO$SWCHAR's first character or "/", found on first use
};
TrovState s_trov;

// Reads one console line; -1 at end of input when standard input is not a terminal, so that
// a batch run fed through a pipe or file ends instead of retrying.
int readConsole(std::string* line, bool continued) {
    char buf[kLineMax + 1];
    const xrayc::SigAwaitingInput waiting("at the command prompt");
    // Each failed read uses up one attempt, and an empty line counts as a good read. The limit
    // keeps a terminal that fails again and again from looping for ever.
    for (int attempt = 0; attempt < kConsoleRetries; ++attempt) {
        std::cout << (continued ? "&> " : s_trov.mPrompt) << std::flush;
        // getline fails on a line that fills the buffer and on end of input with nothing read. A
        // last line without a line feed only sets eof and is accepted.
        std::cin.getline(buf, sizeof buf);
        if (!std::cin.fail()) {
            // the count includes the line feed unless the input ended without one
            const auto n = static_cast<size_t>(std::cin.gcount()) - (std::cin.eof() ? 0 : 1);
            // A NUL would end the text early in assign below, so the whole count is searched
            // first. Columns are counted from 1.
            if (const int pos = xrayc::strFindNul(buf, n); pos >= 0)
                throw TrovErrConsoleNul(__LINE__, pos + 1);
            line->assign(buf);
            return 0;
        }
        // Read before clear() below wipes the flag; it decides both the return and whether there
        // is a line remainder to skip.
        const bool atEnd = std::cin.eof();
        if (atEnd && !isatty(STDIN_FILENO)) return -1;
        xrayc::timSuspend(0);
        // Must precede ignore, which does nothing on a stream in a failed state.
        std::cin.clear();
        clearerr(stdin);  // a terminal may be read again after its end-of-file key
        // Only the rest of an over-long line is skipped: skipping a fixed count after end of
        // input would swallow the user's next lines.
        if (!atEnd) std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        std::cout << std::endl;
    }
    throw TrovErrBadConsoleInput(__LINE__);
}

// An empty sw means there is no switch character, and then only blanks, commas and tabs separate
// tokens.
bool isDelimiter(char c, const std::string& sw) {
    return c == ' ' || c == ',' || c == '\t' || (!sw.empty() && c == sw[0]);
}

// Argument n (1..10) of the context that called the current command file; empty at the
// console and when the caller gave fewer.
std::string callerArg(char digit) {
    // "%1" is args[0] and "%9" is args[8]; "%0" stands for the tenth, args[9]. The digit is not
    // checked here; callers test it with isPercentDigit.
    int n = digit == '0' ? 10 : digit - '0';
    if (s_trov.mCmdStack.size() < 2) return std::string();
    // The entry below the top belongs to the caller. Switches take a number as well: after "@F A
    // /B", %1 is "A" and %2 is "/B".
    const std::vector<std::string>& args = s_trov.mCmdStack[s_trov.mCmdStack.size() - 2]->m_args;
    if (static_cast<int>(args.size()) < n) return std::string();
    return args[n - 1];
}

bool isPercentDigit(const std::string& s) {
    return s.size() == 2 && s[0] == '%' && std::isdigit(static_cast<unsigned char>(s[1]));
}

// A closed single-quoted part at the end of the token, beginning at `from`.
void substituteQuoted(std::string* token, size_t from) {
    // Drops both quotes: for 'abc' at the start of a token, size 5, this takes three characters
    // from index 1. With caller argument 5, X='%1' becomes X=5.
    std::string q = token->substr(from + 1, token->size() - from - 2);
    if (isPercentDigit(q)) {
        token->resize(from);
        token->append(callerArg(q[1]));
    } else if (!q.empty()) {
        // Any other text is looked up as an environment name. If that fails the token keeps its
        // quotes, and an empty pair '' stays too, which trovParse reads as an empty parameter.
        std::string value;
        if (xrayc::envGetAsChar(q, &value, false) == 0) {
            token->resize(from);
            token->append(value);
        }
    }
}

bool readsAsReal(const std::string& s) {
    if (s.empty()) return false;
    const char* b = s.c_str();
    char* e = nullptr;
    std::strtod(b, &e);
    // The number must take up the whole text: "5" and "1e3" pass, "5X" does not.
    return e != b && e == b + s.size();
}

// Skips the verb and the run of delimiters behind it. Empty when nothing follows the verb.
std::string restAfterFirstDelimiter(const std::string& s) {
    const std::string sw = trovSwitchChar();
    size_t i = 0;
    while (i < s.size() && !isDelimiter(s[i], sw)) ++i;
    while (i < s.size() && isDelimiter(s[i], sw)) ++i;
    return i < s.size() ? s.substr(i) : std::string();
}

void pushConsoleContext() {
    s_trov.mCmdStack.push_back(std::make_unique<TrovContext>());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader

void trovSetPrompt(const std::string& prompt) {
    s_trov.mPrompt = prompt;
}

// Makes trovGetLine report end of input where it would otherwise prompt. It has to be set again
// before each call of trov that needs it, because trov clears it.
void trovSetBatchMode() {
    s_trov.mbBatchMode = true;
}

// Lines come back last in, first out, so a sequence has to be pushed in reverse order.
void trovPushInternal(const std::string& line) {
    s_trov.mPushedLines.push_back(line);
}

bool trovPopInternal(std::string* line) {
    if (s_trov.mPushedLines.empty()) {
        line->clear();
        return false;
    }
    *line = s_trov.mPushedLines.back();
    s_trov.mPushedLines.pop_back();
    return true;
}

void trovResetInternal() {
    s_trov.mPushedLines.clear();
}

bool trovIsInScript() {
    return s_trov.mCmdStack.size() >= 2;
}

// Begins with a blank so that it can be joined straight to a message, and is empty at the console.
std::string trovCurrentScriptNameAndLine() {
    if (!trovIsInScript()) return std::string();
    const TrovContext& c = *s_trov.mCmdStack.back();
    return " at line " + std::to_string(c.m_lineno) + " in " + c.m_name;
}

int trovGetLine(std::string* line) {
    // The text is appended to what the caller passed; this marks where it begins, so that end of
    // input can restore the caller's text.
    const size_t start = line->size();
    bool continued = false;
    bool fromPushed = false;
    for (;;) {
        std::string phys;
        // Chosen anew for every physical line, so a command begun in one source could go on in
        // another once the pushed lines run out, were it not for the return at the end of the
        // loop.
        if (!s_trov.mPushedLines.empty()) {
            phys = s_trov.mPushedLines.back();
            s_trov.mPushedLines.pop_back();
            fromPushed = true;
        } else if (trovIsInScript()) {
            if (trovReadCmdFile(&phys) != 0) {
                // a command cut off by the end of its file must not vanish without a word
                if (continued) {
                    const TrovContext& c = *s_trov.mCmdStack.back();
                    throw TrovErrUnfinished(__LINE__,
                                            c.m_name + " at line " + std::to_string(c.m_lineno));
                }
                line->resize(start);
                return -1;
            }
        } else if (s_trov.mbBatchMode || readConsole(&phys, continued) != 0) {
            line->resize(start);
            return -1;
        }
        line->append(phys);
        size_t last = line->find_last_not_of(" \t");
        // An "&" in front of start belongs to the caller's text and does not continue the line.
        if (last == std::string::npos || last < start || (*line)[last] != '&') return 0;
        continued = true;
        // Cuts the "&" and what follows it, but keeps blanks before it: "A B &" and "C" join to "A
        // B C", while "A&" and "B" join to "AB".
        line->resize(last);
        // a pushed line whose continuation is missing is delivered without its "&"
        if (fromPushed && s_trov.mPushedLines.empty()) return 0;
    }
}

int trovReadCmdFile(std::string* line) {
    // trovGetLine tests for an open file first; without one this returns 0 and leaves line
    // untouched.
    if (!trovIsInScript()) return 0;
    TrovContext& c = *s_trov.mCmdStack.back();
    char buf[kLineMax + 1];
    int n = 0;
    int r = c.m_f.getlineXc(buf, sizeof buf, &n, true);
    if (r == 0) {
        // Counted before the NUL test so that its message names the line just read.
        ++c.m_lineno;
        if (const int pos = xrayc::strFindNul(buf, static_cast<size_t>(n)); pos >= 0)
            throw TrovErrReadCmdFile(__LINE__, c.m_name + " at line " + std::to_string(c.m_lineno) +
                                                   ": " + xrayc::strNulText(pos));
        line->assign(buf);
        return 0;
    }
    // End of file is passed up as -1 with the file still open; trovGetCommand closes it.
    if (r == -1) {
        line->clear();
        return -1;
    }
    const std::string why = r == EOVERFLOW
                                ? "line longer than " + std::to_string(kLineMax) + " characters"
                                : std::system_category().message(r);
    // a line too long has been passed over, so later lines keep their numbers; a read error
    // leaves the reader on the line it failed
    const int at = r == EOVERFLOW ? ++c.m_lineno : c.m_lineno + 1;
    throw TrovErrReadCmdFile(__LINE__, c.m_name + " at line " + std::to_string(at) + ": " + why);
}

// The new entry is pushed last, after every test, so a failed open leaves the callers' entries as
// they were. Depth is tested before opening: with 16 files open the stack has 17 entries and the
// next call is refused.
void trovOpenCmdFile(const std::string& file, const std::string& dflt) {
    // Entry 0 must be the console before a file is pushed, since trovIsInScript and callerArg
    // count on it.
    if (s_trov.mCmdStack.empty()) pushConsoleContext();
    std::string translated;
    xrayc::fnmTranslate(file, dflt, &translated);
    const std::string display = xrayc::fnmTrim(translated, 40);
    std::string detail = display;
    if (trovIsInScript()) {
        const TrovContext& caller = *s_trov.mCmdStack.back();
        detail += " called by " + caller.m_name + " at line " + std::to_string(caller.m_lineno);
    }
    // the console's context is not a file
    if (static_cast<int>(s_trov.mCmdStack.size()) - 1 >= kMaxCmdFiles)
        throw TrovErrCmdTooDeep(__LINE__, kMaxCmdFiles, detail);
    auto ctx = std::make_unique<TrovContext>();
    if (const int rc = ctx->m_f.open(file, dflt, "r"); rc != 0)
        throw TrovErrCmdOpen(__LINE__, detail + ": " + std::system_category().message(rc));
    // Taken from the open file, so the comparison below concerns the file that will be read, not
    // its name. Device and inode are compared together because an inode number is unique only
    // within its device.
    struct stat st {};
    if (::fstat(::fileno(ctx->m_f.getFp()), &st) != 0)
        throw TrovErrCmdOpen(__LINE__, detail + ": " + std::system_category().message(errno));
    // A file that calls itself, directly or through others, would nest until no file could
    // be opened, repeating its work at every level.
    for (size_t k = 1; k < s_trov.mCmdStack.size(); ++k)
        if (s_trov.mCmdStack[k]->m_dev == st.st_dev && s_trov.mCmdStack[k]->m_ino == st.st_ino)
            throw TrovErrCmdRecursive(__LINE__, detail);
    ctx->m_dev = st.st_dev;
    ctx->m_ino = st.st_ino;
    ctx->m_name = display;
    s_trov.mCmdStack.push_back(std::move(ctx));
}

void trovCloseCmdFile() {
    // Keeps the console's entry from being popped.
    if (!trovIsInScript()) return;
    s_trov.mCmdStack.back()->m_f.close();
    s_trov.mCmdStack.pop_back();
}

void trovResetCmdStack() {
    while (trovIsInScript()) trovCloseCmdFile();
    if (s_trov.mCmdStack.empty()) {
        pushConsoleContext();
        return;
    }
    // The console's entry is emptied in place, so the stack ends with exactly one entry.
    TrovContext& c = *s_trov.mCmdStack.front();
    c.m_f.close();
    c.m_args.clear();
    c.m_name.clear();
    c.m_lineno = 0;
}

// ---------------------------------------------------------------------------------------
// Parser

std::string trovSwitchChar() {
    std::string& remembered = s_trov.msSwitchChar;
    if (!remembered.empty()) return remembered;
    std::string value;
    std::string sw;
    // An unset variable gives "/", while one set to an empty text gives no switch character at
    // all. An empty result does not count as remembered, so it is looked up again at each call.
    if (xrayc::envGetAsChar("KUVO$SWCHAR", &value, false) != 0)
        sw = "/";
    else if (!value.empty())
        sw = value.substr(0, 1);
    remembered = sw;
    return sw;
}

// Returns the position where the next search starts, or -1 when the line is used up; an empty
// token with -1 means nothing was found. delim receives the character directly before the token,
// which tells a switch from a parameter.
int trovGetToken(const std::string& line, int ipos, std::string* token, char* delim) {
    token->clear();
    *delim = ' ';
    const std::string sw = trovSwitchChar();
    const int n = static_cast<int>(line.size());
    int i = ipos < 0 ? 0 : ipos;
    while (i < n && isDelimiter(line[i], sw)) ++i;
    if (i >= n) return -1;
    // "!" opens a comment only where a token would begin; inside a token, as in A!B, it is an
    // ordinary character.
    if (line[i] == '!') {
        *delim = '!';
        return -1;
    }
    const int start = i;
    enum { NONE, SINGLE, DOUBLE } quote = NONE;
    // quotePos indexes the line, for the caret of an error, and singleFrom indexes the token. The
    // two drift apart once leading delimiters or double quotes have been dropped.
    int quotePos = 0;
    size_t singleFrom = 0;  // where the open single-quoted part begins in the token
    int next = -1;
    for (; i < n; ++i) {
        const char c = line[i];
        // Single quotes stay in the token for substituteQuoted to find, and a double quote between
        // them is dropped. Double quotes are never kept, and what they enclose is copied as it
        // stands, delimiters and single quotes included.
        if (quote == SINGLE) {
            if (c == '\'') {
                token->push_back(c);
                quote = NONE;
                substituteQuoted(token, singleFrom);
            } else if (c != '"') {
                token->push_back(c);
            }
        } else if (quote == DOUBLE) {
            if (c == '"')
                quote = NONE;
            else
                token->push_back(c);
        } else if (c == '\'') {
            quote = SINGLE;
            quotePos = i;
            singleFrom = token->size();
            token->push_back(c);
        } else if (c == '"') {
            quote = DOUBLE;
            quotePos = i;
        } else if (isDelimiter(c, sw)) {
            // with "-" as switch character, "-X=-5" keeps its negative value
            if (sw == "-" && c == '-' && i > 0 && line[i - 1] == '=') {
                token->push_back(c);
                continue;
            }
            // One past the delimiter, so the next call can still look back at it: in "A/B" the
            // search resumes at B and finds "/" before it.
            next = i + 1;
            break;
        } else {
            token->push_back(c);
        }
    }
    if (quote == SINGLE) trovThrowSyntax(__LINE__, "Unmatched single quote", line, quotePos);
    if (quote == DOUBLE) trovThrowSyntax(__LINE__, "Unmatched double quote", line, quotePos);
    *delim = start > 0 ? line[start - 1] : ' ';
    // with "-" as switch character a negative number is a parameter, not a qualifier
    if (*delim == '-' && readsAsReal(*token)) {
        // With the sign back and a blank as delimiter, trovParse files -5 as a parameter.
        token->insert(0, "-");
        *delim = ' ';
    }
    // Without quotes, %n is replaced only when it is the whole token; X=%1 stays as typed and
    // needs X='%1'.
    if (isPercentDigit(*token)) *token = callerArg((*token)[1]);
    return next;
}

// A blank or comment line returns 0 with an empty m_name, which trovGetCommand skips. The result
// is nonzero only at end of input.
int trovParse(CmdCommand* command) {
    command->clear();
    if (s_trov.mCmdStack.empty()) pushConsoleContext();
    std::string line;
    int st = trovGetLine(&line);
    if (st != 0) return st;
    // Stored before the tokens are read, so trovGetCommand can show the line when the verb is
    // unknown.
    s_trov.mTrovLine = line;
    s_trov.mReconstructedLine.clear();
    // This context's own list. %n reads the entry below it, so clearing here loses none of the
    // arguments about to be substituted. The reference holds because the stack does not change
    // while tokens are read.
    std::vector<std::string>& args = s_trov.mCmdStack.back()->m_args;
    args.clear();

    const std::string sw = trovSwitchChar();
    const std::vector<std::string> anyText;
    int ipos = 0;
    int nTokens = 0;
    int nParams = 0;
    for (;;) {
        std::string tok;
        char delim = ' ';
        const int searchStart = ipos;
        const int next = trovGetToken(line, ipos, &tok, &delim);
        if (tok.empty()) break;
        // The first token is the verb whatever character precedes it, and it is left out of args.
        if (nTokens == 0) {
            command->m_name = tok;
        } else if (!sw.empty() && delim == sw[0]) {
            // The first "=" or ":" divides name and value, so /X=A:B is qualifier /X with value
            // A:B. A switch without either gets "Y", and /=5 has no name and raises.
            size_t p = tok.find_first_of("=:");
            if (p == 0) trovThrowSyntax(__LINE__, "General syntax error", line, searchStart);
            if (p != std::string::npos)
                command->addArgText(cmdArgQualifier, sw + tok.substr(0, p), "", "",
                                    tok.substr(p + 1), anyText);
            else
                command->addArgText(cmdArgSwitch, sw + tok, "", "", "Y", anyText);
            // The switch character goes back on, so that %n in a called file yields the switch as
            // typed here.
            args.push_back(sw + tok);
        } else {
            if (++nParams > 10)
                trovThrowSyntax(__LINE__, "More than 10 parameters not allowed", line, searchStart);
            std::string value = tok;
            if (tok.size() > 1 && tok[0] == '\'') {
                size_t lastQuote = tok.rfind('\'');
                // Reached when the lone quote came from inside double quotes or a substitution,
                // since trovGetToken has already refused an open one.
                if (lastQuote == 0)
                    trovThrowSyntax(__LINE__, "Unmatched single quote", line, searchStart);
                if (lastQuote == 1) value.clear();  // '' passes an empty parameter
            }
            // Parameters are numbered apart from switches: $1 to $9, then $A for the tenth.
            std::string name = "$";
            name += nParams <= 9 ? static_cast<char>('0' + nParams) : 'A';
            command->addArgText(cmdArgParameter, name, "", "", value, anyText);
            args.push_back(value);
        }
        if (nTokens++ > 0) s_trov.mReconstructedLine += ' ';
        s_trov.mReconstructedLine += tok;
        if (next < 0) break;
        ipos = next;
    }
    return 0;
}

int trovGetCommand(const CmdPool& pool, CmdCommand* command, CmdCommand** poolCmd) {
    *poolCmd = nullptr;
    if (s_trov.mCmdStack.empty()) trovResetCmdStack();
    for (;;) {
        if (trovParse(command) != 0) {
            // End of console or batch input. The end of a command file is handled below.
            if (!trovIsInScript()) return -1;
            // Tested before closing, which shrinks the stack. The end of a nested file resumes its
            // caller, while the end of the outermost file is reported as end of input.
            const bool outermost = s_trov.mCmdStack.size() == 2;
            trovCloseCmdFile();
            if (outermost) return -1;
            continue;
        }
        if (command->m_name.empty()) continue;
        // The rest of this line is already in m_args of the current context, which is where the
        // opened file will find its %n. The file name is the verb without its "@".
        if (command->m_name[0] == '@') {
            trovOpenCmdFile(command->m_name.substr(1), "*.tvk");
            continue;
        }
        break;
    }

    // The first match wins, so the order of the pool decides between commands that share an
    // abbreviation.
    CmdCommand* found = nullptr;
    for (const auto& c : pool) {
        if (c && xrayc::strCompAbr(command->m_name, c->m_name, true) == 0) {
            found = c.get();
            break;
        }
    }
    if (!found)
        trovThrowSyntax(__LINE__, "Unrecognized command " + command->m_name, s_trov.mTrovLine, 0);
    *poolCmd = found;

    const std::string sw = trovSwitchChar();
    // Only switches and qualifiers are checked, recognised by their first character; the $n
    // parameters pass without a test. Without a switch character nothing is checked.
    for (const auto& kv : command->m_arg) {
        const CmdArgument* a = kv.second;
        if (!a || sw.empty() || a->m_name.empty() || a->m_name[0] != sw[0]) continue;
        if (!found->findArg(a->m_name, true))
            trovThrowSyntax(__LINE__, "Unrecognized qualifier", found->m_noabr + " " + a->m_name,
                            static_cast<int>(found->m_noabr.size()));
    }
    return 0;
}

// Returns 0 for a command, -1 at end of input, the error's own code for an XCErr and -2 for other
// standard exceptions.
int trov(const CmdPool& pool, CmdCommand* command, CmdCommand** poolCmd, std::string* sErr) {
    // the batch flag covers one command read, however it ends
    struct BatchReset {
        // Being a destructor, this runs on every return and also when the last handler rethrows.
        ~BatchReset() { s_trov.mbBatchMode = false; }
    } batchReset;
    *poolCmd = nullptr;
    // After an error the remaining pushed lines and all open command files are given up, so the
    // next read starts at the console. The text was completed when the error was thrown, so it
    // still names the file and line.
    auto report = [&](const std::string& text, int line) {
        trovResetInternal();
        trovResetCmdStack();
        if (sErr)
            *sErr = text;
        else
            xrayc::dbgStream() << Facility << ":" << line << " "
                               << "\nexception: " << text << xrayc::endd;
    };
    try {
        int st = trovGetCommand(pool, command, poolCmd);
        if (sErr) *sErr = st == -1 ? "end of TROV command input" : "";
        return st;
    } catch (const xrayc::XCErr& e) {
        report(e.what(), __LINE__);
        return e.get();
    } catch (const std::exception& e) {
        report(e.what(), __LINE__);
        return -2;
    } catch (...) {
        if (sErr)
            *sErr = "unknown exception in TROV parser";
        else
            xrayc::dbgStream() << Facility << ":" << __LINE__ << " "
                               << "unknown exception in TROV parser" << xrayc::endd;
        // An exception of unknown type goes on to the caller, and this branch does not reset the
        // pushed lines or the stack.
        throw;
    }
}

// Describes the last line that trovParse read; before the first one the texts are empty.
void trovGetValue(TrovWhat eWhat, std::string* s) {
    s->clear();
    switch (eWhat) {
        case trovLINE:
            *s = s_trov.mTrovLine;
            break;
        case trovRECONSTRUCTED_LINE:
            *s = s_trov.mReconstructedLine;
            break;
        // Cut from the line as read, so quotes and %n in the verb appear as typed.
        case trovVERB: {
            const std::string sw = trovSwitchChar();
            size_t i = 0;
            while (i < s_trov.mTrovLine.size() && !isDelimiter(s_trov.mTrovLine[i], sw)) ++i;
            *s = s_trov.mTrovLine.substr(0, i);
            break;
        }
        case trovREST:
            *s = restAfterFirstDelimiter(s_trov.mTrovLine);
            break;
        // Unlike trovREST, this has quoted names and %n already replaced.
        case trovRECONSTRUCTED_REST:
            *s = restAfterFirstDelimiter(s_trov.mReconstructedLine);
            break;
    }
}

// Builds the message from the reader's position at the time of the throw, so it has to run while
// the command file is still on the stack.
void trovThrowSyntax(int line, const std::string& sErr, const std::string& sCmd, int ipos) {
    // the reason opens the message, so that the one line a warning or a log shows carries it
    std::string msg = "Syntax error" + trovCurrentScriptNameAndLine();
    std::string shown = sCmd;
    int caret = ipos < 0 ? 0 : ipos;
    // A caret just past the last character is allowed; keeping it within the text also keeps the
    // substr below in range.
    if (caret > static_cast<int>(shown.size())) caret = static_cast<int>(shown.size());
    if (shown.size() > 79) {
        if (caret <= 60) {
            shown = shown.substr(0, 79);
        } else {
            // A line over 79 characters is shown through a window with the caret at offset 60,
            // leaving 18 characters after it: position 100 shows the text from 40 on.
            shown = shown.substr(caret - 60, 79);
            caret = 60;
        }
    }
    msg += ": " + sErr + "\n" + shown + "\n" + std::string(caret, ' ') + "^\n";
    throw TrovErrSyntax(line, msg);
}
