#include "shell/hlpcmd.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "console/ansi_lib.h"
#include "console/ask_lib.h"
#include "console/list_lib.h"
#include "shell/trovlib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "HLCMD";
constexpr int kFacilityNumber = 2043;
constexpr int kDbgLevel = 10;

constexpr int kTopicBuf = 1024;  // a topic name or a topic-file line: 1023 characters
constexpr int kFileBuf = 256;    // a topic-file name: 255 characters
constexpr int kIndexPage = 18;
constexpr int kTopicPage = 20;
constexpr int kTopicWidth = 78;
constexpr int kAttrNormal = 0;
constexpr int kAttrPrompt = 4;
constexpr int kAttrNotFound = 10;  // the colour of level-2 warnings
constexpr int kAttrHit = 11;       // the colour of level-3 warnings

class HlCmdErr : public xrayc::XCErr {
  public:
    HlCmdErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(kFacilityNumber, ier, msg, Facility, line, kDbgLevel) {}
};

// The index not found: where it was looked for (dir, named by the variable from; none named a
// folder when from is empty) and how to point at the help texts (variable own).
class HlCmdErrNoHelp : public HlCmdErr {
  public:
    HlCmdErrNoHelp(int line, const std::string& index, const std::string& dir,
                   const std::string& from, const std::string& own)
        : HlCmdErr(1, line,
                   "Can't open help index: " + index +
                       (from.empty() ? " (" + own + " is not set)"
                                     : ", looked for in " + dir + " (named by " + from + ")") +
                       ". Set " + own +
                       " to the folder of the help texts, with the trailing \"/\" (" + own +
                       "=/path/to/data/help/)") {}
};

// Which help text a read stopped in, and the reader's reason.
std::string whereRead(const xrayc::XCFile& f) {
    std::string why;
    if (f.getLastError(&why) == 0) why.clear();  // the file simply ended
    return " (" + f.getFilename() + (why.empty() ? std::string() : ": " + why) + ")";
}

class HlCmdErrNoTopic : public HlCmdErr {
  public:
    HlCmdErrNoTopic(int line, int k, const xrayc::XCFile& f)
        : HlCmdErr(2, line,
                   "Can't read topic in help index at line " + std::to_string(k) + whereRead(f)) {}
};

class HlCmdErrNoFilename : public HlCmdErr {
  public:
    HlCmdErrNoFilename(int line, const std::string& topic, int k, const xrayc::XCFile& f)
        : HlCmdErr(3, line,
                   "Topic in help file has no corresponding filename: " + topic + " at line " +
                       std::to_string(k) + whereRead(f)) {}
};

class HlCmdErrUnrecognizedTopic : public HlCmdErr {
  public:
    // near: the topics that begin with what was typed, which it may have meant
    HlCmdErrUnrecognizedTopic(int line, const std::string& topic,
                              const std::vector<std::string>& near)
        : HlCmdErr(4, line, "No help found for " + topic + nearText(near)) {}

  private:
    static std::string nearText(const std::vector<std::string>& near) {
        if (near.empty()) return {};
        std::string s =
            near.size() == 1 ? "; the topic that begins so is " : "; the topics that begin so are ";
        for (size_t i = 0; i < near.size(); ++i) s += (i == 0 ? "" : ", ") + near[i];
        return s;
    }
};

class HlCmdErrNoHelpFile : public HlCmdErr {
  public:
    HlCmdErrNoHelpFile(int line, const std::string& file)
        : HlCmdErr(5, line, "Missing help file " + file) {}
};

class HlCmdErrBadHelpFile : public HlCmdErr {
  public:
    HlCmdErrBadHelpFile(int line, const std::string& file, int k, const xrayc::XCFile& f)
        : HlCmdErr(
              7, line,
              "Can't read help file " + file + " at line " + std::to_string(k) + whereRead(f)) {}
};

class HlCmdErrMissingArgs : public HlCmdErr {
  public:
    explicit HlCmdErrMissingArgs(int line)
        : HlCmdErr(6, line,
                   "Can't interpret HELP command: Missing HELP topic, $1 (in a command file "
                   "HELP needs the topic after it, as in HELP SORT; HELP alone lists the "
                   "topics at the console)") {}
};

// HELP's state, written only by the pager below: the last search text, offered again by the
// next search in any topic.
struct HlpCmdState {
    std::string sSearch;
};
HlpCmdState s_hlpcmd;

std::string programPrefix(bool bUpper) {
    std::string s = std::string(PgmProgramName).substr(0, 4);
    for (char& c : s)
        c = static_cast<char>(bUpper ? std::toupper(static_cast<unsigned char>(c))
                                     : std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The translation of a logical name, or empty when the name is not defined.
std::string translateLogical(const std::string& logical) {
    std::string t;
    xrayc::fnmTranslate(logical, "", &t);
    return t == logical ? std::string() : t;
}

// The variable that names the help texts' folder: ZENT_SYSTEM.
std::string ownVariable() {
    return programPrefix(true) + "_SYSTEM";
}

// Where HELP looks for its texts: the folder, and the variable that named it.
struct HelpPlace {
    std::string dir;
    std::string from;  // empty when no variable names a folder
};

// ZENT$SYSTEM, else KUVO$SYSTEM, else the logical name itself (which then opens nothing).
// A value naming a directory without its closing "/" still means that directory: without
// the "/" its last part would be taken as a file name and replaced.
HelpPlace helpDirectory() {
    const std::string own = programPrefix(true) + "$SYSTEM:";
    HelpPlace p{translateLogical(own), ownVariable()};
    if (p.dir.empty()) p = {translateLogical("KUVO$SYSTEM:"), "KUVO_SYSTEM"};
    if (p.dir.empty()) return {own, ""};
    std::error_code ec;
    if (p.dir.back() != '/' && std::filesystem::is_directory(p.dir, ec)) p.dir += '/';
    return p;
}

std::string rightAligned(int v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), ' ');
    return s;
}

bool isNumberInRange(const std::string& s, int lo, int hi, int* v) {
    return xrayc::strToIChecked(s, v, 10) == 0 && *v >= lo && *v <= hi;
}

std::string indexLine(int j, const std::string& topic) {
    return rightAligned(j, 4) + "   " + topic;
}

// Without a person at the console: every line once, nothing asked.
std::string showAll(const std::vector<std::string>& lines, bool bIndex) {
    if (bIndex) {
        listPutSN("Help Topic Index");
        listPutSN("----------------");
    }
    for (size_t j = 0; j < lines.size(); ++j)
        listPutSN(bIndex ? indexLine(static_cast<int>(j + 1), lines[j]) : lines[j]);
    listFlush();
    return "Q";
}

// The first line from `from` towards `to` (inclusive, either direction) in which the text
// matches as a wildcard pattern, case ignored; 0 when none does.
int searchLines(const std::vector<std::string>& lines, const std::string& text, int from, int to) {
    const int step = from <= to ? 1 : -1;
    const int n = static_cast<int>(lines.size());
    for (int b = from; step > 0 ? b <= to : b >= to; b += step) {
        if (b < 1 || b > n) continue;
        int last = 0;
        if (xrayc::strMatchPattern(lines[b - 1], text, &last, true) >= 0) return b;
    }
    return 0;
}

}  // namespace

bool ciLessThan::operator()(const std::string& a, const std::string& b) const {
    return xrayc::strCompare(a, b, true, INT_MAX) < 0;
}

std::string pagedDisplay(const std::vector<std::string>& lines, bool bIndex) {
    if (listGetNoPrompt()) return showAll(lines, bIndex);
    const int n = static_cast<int>(lines.size());
    const int page = bIndex ? kIndexPage : kTopicPage;
    const std::string prompt =
        bIndex ? "Enter topic number, or D=Page Down; U=Page Up;  T=Top; E=End; Q=Quit: "
               : "Enter D=PgDown; U=PgUp; T=Top; E=End; S=Search; B=Search Back; Q=Quit: ";
    int first = 1;
    int hit = 0;
    std::string dflt = "D";
    for (;;) {
        first = std::max(1, std::min(first, n - page / 2));
        listSetAttr(kAttrNormal);
        ansiClear();
        ansiHome();
        const int forwardFrom = hit > 0 ? hit + 1 : first;
        const int backwardFrom = hit > 0 ? hit - 1 : first - 1;
        if (bIndex) {
            listPutSN("Help Topic Index");
            listPutSN("----------------");
        }
        for (int j = first; j < first + page; ++j) {
            std::string text;
            if (j <= n) {
                if (bIndex)
                    text = indexLine(j, lines[j - 1]);
                else
                    text = (j == hit ? ">" : " ") + lines[j - 1].substr(0, kTopicWidth);
            }
            listSetAttr(j == hit ? kAttrHit : kAttrNormal);
            listPutSN(text);
        }
        listSetAttr(kAttrNormal);
        hit = 0;
        listPutSN("");
        listSetAttr(kAttrPrompt);
        const std::string answer = sask(prompt, dflt);
        listSetAttr(kAttrNormal);
        // at the end of input every question keeps its default: leave instead of repeating
        if (std::feof(stdin) && answer == dflt) return "Q";
        dflt = answer;
        const char c = answer.empty()
                           ? ' '
                           : static_cast<char>(std::toupper(static_cast<unsigned char>(answer[0])));
        int v = 0;
        if (c == 'Q') return answer;
        if (c == 'D') {
            first += page - 1;
        } else if (c == 'U') {
            first -= page - 1;
        } else if (c == 'T') {
            first = 1;
            dflt = "D";
        } else if (c == 'E') {
            first = n;
            dflt = "U";
        } else if (bIndex) {
            if (isNumberInRange(answer, 1, n, &v)) return answer;
        } else if (c == 'S' || c == 'B') {
            s_hlpcmd.sSearch = sask("Text to find: ", s_hlpcmd.sSearch);
            std::string text = s_hlpcmd.sSearch;
            if (text.empty()) continue;
            if (text.back() == '\\') text.pop_back();
            const int b = c == 'S' ? searchLines(lines, text, forwardFrom, n)
                                   : searchLines(lines, text, backwardFrom, 1);
            if (b > 0) {
                hit = b;
                first = std::max(1, b - page / 2);
            } else {
                listSetAttr(kAttrNotFound);
                listPutS(text + " not found.  Press Enter to continue...");
                listFlush();
                listEnterToContinue(false);
            }
        }
    }
}

int displayIndex(const HlpTopicNumbers& index, std::string* topic) {
    std::vector<std::string> lines;
    for (const auto& kv : index) lines.push_back(kv.second);
    for (;;) {
        const std::string answer = pagedDisplay(lines, true);
        if (xrayc::strCompare(answer, "Q", true, INT_MAX) == 0) return -1;
        int v = 0;
        if (isNumberInRange(answer, 1, static_cast<int>(lines.size()), &v)) {
            *topic = index.at(v);
            return 0;
        }
    }
}

void displayTopic(const HlpTopicFiles& topics, const std::string& topic,
                  const std::string& helpdir) {
    const auto it = topics.find(topic);
    if (it == topics.end()) {
        std::vector<std::string> near;
        for (const auto& kv : topics)
            if (!topic.empty() && kv.first.size() > topic.size() &&
                xrayc::strCompare(kv.first, topic, true, static_cast<int>(topic.size())) == 0)
                near.push_back(kv.first);
        throw HlCmdErrUnrecognizedTopic(__LINE__, topic, near);
    }
    xrayc::XCFile f(it->second, helpdir, "r");
    if (f.getLastError() != 0) throw HlCmdErrNoHelpFile(__LINE__, it->second);
    std::vector<std::string> lines;
    char buf[kTopicBuf];
    int nret = 0;
    int r = 0;
    while ((r = f.getlineXc(buf, kTopicBuf, &nret, true)) == 0) lines.emplace_back(buf, nret);
    // a topic is shown whole or not at all
    if (r != -1)
        throw HlCmdErrBadHelpFile(__LINE__, it->second, static_cast<int>(lines.size()) + 1, f);
    f.close();
    pagedDisplay(lines, false);
}

int hlpCmd(bool bScript, const CmdCommand&, CmdCommand*) {
    std::string topic;
    trovGetValue(trovRECONSTRUCTED_REST, &topic);
    if (topic.empty() && bScript) throw HlCmdErrMissingArgs(__LINE__);

    const HelpPlace place = helpDirectory();
    const std::string& helpdir = place.dir;
    const std::string indexName = programPrefix(false) + "help._tp";
    xrayc::XCFile f(indexName, helpdir, "r");
    if (f.getLastError() != 0)
        throw HlCmdErrNoHelp(__LINE__, indexName, helpdir, place.from, ownVariable());

    HlpTopicFiles files;
    HlpTopicNumbers numbers;
    char name[kTopicBuf];
    char file[kFileBuf];
    int nret = 0;
    for (int k = 1;; ++k) {
        const int r = f.getlineXc(name, kTopicBuf, &nret, true);
        if (r == -1) break;
        // two lines an entry: its topic, then its file
        if (r != 0) throw HlCmdErrNoTopic(__LINE__, 2 * k - 1, f);
        if (f.getlineXc(file, kFileBuf, &nret, true) != 0)
            throw HlCmdErrNoFilename(__LINE__, name, 2 * k, f);
        // a name met again (case ignored) keeps its first spelling and takes the new file
        files[name] = file;
        numbers[k] = name;
    }
    f.close();

    if (!topic.empty()) {
        displayTopic(files, topic, helpdir);
        return 0;
    }
    std::string chosen;
    while (displayIndex(numbers, &chosen) == 0) displayTopic(files, chosen, helpdir);
    return -7777;
}
