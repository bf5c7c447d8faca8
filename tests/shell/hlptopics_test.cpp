// The shipped help texts against the program: every command of the pool has a topic that
// names each of its qualifiers, every file of the index exists and fits the pager, and HELP
// shows each topic and lists them all.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/list_lib.h"
#include "shell/hlpcmd.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

const fs::path kHelpDir = fs::path(ZENTA_SOURCE_DIR) / "data" / "help";
constexpr size_t kPagerWidth = 78;  // the pager shows no more of a line

// Topics a user must reach besides the commands: the files the program writes and the link.
const char* const kFileTopics[] = {"REFLECTION FILES", "LISTING", "PLOT FILES", "CLIENT LINK"};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        v.push_back(line);
    }
    return v;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The index as the HELP command reads it: topic name, then its file, line by line.
std::vector<std::pair<std::string, std::string>> readIndex() {
    const std::vector<std::string> v = lines(readFile(kHelpDir / "zenthelp._tp"));
    std::vector<std::pair<std::string, std::string>> index;
    for (size_t i = 0; i + 1 < v.size(); i += 2) index.emplace_back(v[i], v[i + 1]);
    EXPECT_EQ(v.size() % 2, 0u) << "a topic without its file at the end of the index";
    return index;
}

std::string topicFile(const std::string& topic) {
    for (const auto& [name, file] : readIndex())
        if (upper(name) == upper(topic)) return file;
    return "";
}

bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the text names the qualifier as a whole word ("/MIN" is not named by "/MIN1").
bool names(const std::string& text, const std::string& name) {
    for (size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
        const size_t end = p + name.size();
        if (end == text.size() || !isWordChar(text[end])) return true;
    }
    return false;
}

// The qualifiers of the command that the text does not name. A numbered qualifier ("/OP3")
// may be named by its family ("/OPn"); those older command lines may still give, and that are
// never saved, need no help.
std::vector<std::string> undocumented(const CmdCommand& cmd, const std::string& text) {
    std::vector<std::string> missing;
    for (const auto& [name, arg] : cmd.m_arg) {
        if (name.empty() || name[0] != '/' || arg == nullptr || arg->m_legacy) continue;
        if (names(text, name)) continue;
        size_t stem = name.size();
        while (stem > 1 && std::isdigit(static_cast<unsigned char>(name[stem - 1]))) --stem;
        if (stem < name.size() && names(text, name.substr(0, stem) + "n")) continue;
        missing.push_back(name);
    }
    return missing;
}

// The passages of a text that tell what a failed command does to a command file: blocks
// between blank lines, each Markdown item a block of its own, that speak of a failed command
// or of KUVO_ON.
std::vector<std::string> failurePassages(const std::string& text) {
    std::vector<std::string> blocks(1);
    for (const std::string& line : lines(text)) {
        const bool blank = line.find_first_not_of(' ') == std::string::npos;
        if (blank || line.rfind("- ", 0) == 0) blocks.emplace_back();
        if (!blank) blocks.back() += line + "\n";
    }
    std::vector<std::string> v;
    for (const std::string& b : blocks) {
        std::string flat;  // a line end reads as a space
        for (char c : b) flat += c == '\n' ? ' ' : c;
        if (flat.find("failed command") != std::string::npos ||
            flat.find("KUVO_ON") != std::string::npos)
            v.push_back(flat);
    }
    return v;
}

// Both ways a command file goes on after a failed command: the setting and the switch.
bool namesBothWaysOn(const std::string& passage) {
    return passage.find("KUVO_ON=1") != std::string::npos &&
           passage.find("/NOPROMPT") != std::string::npos;
}

class HelpTopics : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("hlptopics_test", &sOld);
        zentPoolInit();
    }
    static void TearDownTestSuite() {
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    void SetUp() override {
        listSetPlain(true);
        listSetNoPrompt(true);
        unsetenv("KUVO_SYSTEM");
        // where `make run` points the program
        setenv("ZENT_SYSTEM", (kHelpDir.string() + "/").c_str(), 1);
    }
    void TearDown() override {
        listSetNoPrompt(false);
        listSetPlain(false);
        unsetenv("ZENT_SYSTEM");
    }

    struct Shown {
        int r = 1;        // the handler's value; 1 when it failed
        std::string out;  // what the console received
        std::string err;  // the error's text
    };

    // Runs the line as a HELP command without a person at the console.
    Shown help(const std::string& line) {
        trovResetInternal();
        trovPushInternal(line);
        CmdCommand cmd;
        CmdCommand* poolCmd = nullptr;
        EXPECT_EQ(trov(zentPool(), &cmd, &poolCmd, nullptr), 0) << line;
        Shown s;
        ConsoleCapture console("");
        try {
            s.r = hlpCmd(false, cmd, poolCmd);
        } catch (const xrayc::XCErr& e) {
            s.err = e.what();
        }
        s.out = console.finish();
        return s;
    }

    static fs::path sOld;
    static fs::path sDir;
};

fs::path HelpTopics::sOld;
fs::path HelpTopics::sDir;

}  // namespace

TEST_F(HelpTopics, EveryCommandOfThePoolHasATopicNamingEachOfItsQualifiers) {
    int commands = 0;
    for (const auto& cmd : zentPool()) {
        if (cmd == nullptr || cmd->m_bPreamble) continue;
        ++commands;
        const std::string file = topicFile(cmd->m_noabr);
        ASSERT_FALSE(file.empty()) << cmd->m_noabr << " has no topic in the help index";
        const std::string text = readFile(kHelpDir / file);
        ASSERT_FALSE(text.empty()) << file;
        for (const std::string& name : undocumented(*cmd, text))
            ADD_FAILURE() << cmd->m_noabr << " " << name << " is not in " << file;
    }
    EXPECT_GE(commands, 10);
}

TEST_F(HelpTopics, AQualifierAddedWithoutItsHelpIsFound) {
    CmdCommand sort;
    sort.copy(*zentPoolFindCmd("SORT"));
    const std::string text = readFile(kHelpDir / topicFile("SORT"));
    ASSERT_TRUE(undocumented(sort, text).empty());

    struct Case {
        const char* added;
        const char* text;  // appended to the topic
        bool found;        // reported as undocumented
    };
    const Case kCases[] = {
        {"/NEW*QUALIFIER", "", true},
        {"/NEW*QUALIFIER", "\n  /NEWQUALIFIER=x  a new value\n", false},
        // a longer name does not stand for a shorter one
        {"/MERGE", "\n  /MERGEONLY again\n", true},
        {"/PASS3", "\n  /PASSn  numbered passes\n", false},
        {"/PASS3", "\n  /PASS  no number\n", true},
    };
    for (const Case& c : kCases) {
        CmdCommand cmd;
        cmd.copy(sort);
        cmd.addArgInt(cmdArgQualifier, c.added, "ADDED", "A new value", 0, 0, 9, false, 'Z', 0, 0);
        const std::vector<std::string> missing = undocumented(cmd, text + c.text);
        EXPECT_EQ(!missing.empty(), c.found) << c.added << " with" << c.text;
    }
    // an older spelling that is never saved needs no help
    CmdCommand cmd;
    cmd.copy(sort);
    cmd.addArgInt(cmdArgQualifier, "/OLD*ER", "", "", 0, 0, 9, false, ' ', 0, 0)->setLegacy();
    EXPECT_TRUE(undocumented(cmd, text).empty());
}

TEST_F(HelpTopics, EveryFileOfTheIndexExistsAndFitsThePager) {
    const auto index = readIndex();
    ASSERT_FALSE(index.empty());
    for (const auto& [topic, file] : index) {
        ASSERT_TRUE(fs::is_regular_file(kHelpDir / file)) << topic << ": " << file;
        const std::vector<std::string> text = lines(readFile(kHelpDir / file));
        ASSERT_FALSE(text.empty()) << file;
        for (size_t i = 0; i < text.size(); ++i) {
            EXPECT_LE(text[i].size(), kPagerWidth) << file << ":" << i + 1;
            for (char c : text[i])
                EXPECT_TRUE(c >= ' ' && c <= '~')
                    << file << ":" << i + 1 << " holds byte " << static_cast<int>(c);
        }
    }
    for (const char* topic : kFileTopics)
        EXPECT_FALSE(topicFile(topic).empty()) << topic << " is not in the help index";
}

TEST_F(HelpTopics, HelpShowsEachTopicAndHelpAloneListsThemAll) {
    const auto index = readIndex();
    for (const auto& [topic, file] : index) {
        // typed in lower case, as users do
        std::string typed = topic;
        for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const Shown s = help("HELP " + typed);
        EXPECT_EQ(s.r, 0) << topic << ": " << s.err;
        std::string expected;
        for (const std::string& l : lines(readFile(kHelpDir / file))) expected += l + "\n";
        EXPECT_EQ(s.out, expected) << topic;
    }

    const Shown s = help("HELP");
    EXPECT_EQ(s.r, -7777) << s.err;
    const std::vector<std::string> shown = lines(s.out);
    ASSERT_EQ(shown.size(), index.size() + 2) << s.out;
    EXPECT_EQ(shown[0], "Help Topic Index");
    for (size_t i = 0; i < index.size(); ++i) {
        std::string number = std::to_string(i + 1);
        number.insert(0, 4 - number.size(), ' ');
        EXPECT_EQ(shown[i + 2], number + "   " + index[i].first);
    }
}

// What a command needs besides its own values is said where the command is described.
TEST_F(HelpTopics, TheTopicsSayWhatTheCommandsNeedFromTheConfiguration) {
    struct Case {
        const char* line;
        const char* said;
    };
    const Case kCases[] = {
        {"HELP STATISTICS", "needs the detector's pixels per cm and cm-to-grid"},
        {"HELP STATISTICS", "(CONFIGURE /PIXPERCM\n                    and /CMTOGRID)"},
    };
    for (const Case& c : kCases) {
        const Shown s = help(c.line);
        EXPECT_EQ(s.r, 0) << c.line << ": " << s.err;
        EXPECT_NE(s.out.find(c.said), std::string::npos) << c.line << "\n" << s.out;
    }
}

TEST_F(HelpTopics, EveryTextOnAFailedCommandInACommandFileNamesBothWaysToGoOn) {
    // the program goes on after a failed command with KUVO_ON=1 and under /NOPROMPT alike
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [topic, file] : readIndex())
        texts.emplace_back(file, readFile(kHelpDir / file));
    texts.emplace_back("README.md", readFile(fs::path(ZENTA_SOURCE_DIR) / "README.md"));
    for (const auto& [name, text] : texts) {
        const std::vector<std::string> passages = failurePassages(text);
        // every command that can fail in a command file says what then happens
        if (text.find("\nON FAILURE\n") != std::string::npos || name == "cmdfiles.hlp" ||
            name == "README.md") {
            EXPECT_FALSE(passages.empty()) << name << " does not say what a failed command does";
        }
        for (const std::string& p : passages) EXPECT_TRUE(namesBothWaysOn(p)) << name << ": " << p;
    }

    struct Case {
        const char* text;
        size_t passages;
        bool agrees;
    };
    const Case kCases[] = {
        {"  In a batch run a failed command ends the command file (exit status 2) unless\n"
         "  KUVO_ON=1 is set.\n",
         1, false},
        {"A failed command ends the file unless KUVO_ON=1 is set or /NOPROMPT\nis given.\n", 1,
         true},
        // a Markdown item is a passage of its own
        {"- `/NOPROMPT` runs without questions.\n- KUVO_ON=1 lets a file go on.\n", 1, false},
        {"A command that cannot be read ends the file.\n\nKUVO_ON=1 or\n\n/NOPROMPT\n", 1, false},
        {"Nothing about failures here.\n", 0, true},
    };
    for (const Case& c : kCases) {
        const std::vector<std::string> passages = failurePassages(c.text);
        EXPECT_EQ(passages.size(), c.passages) << c.text;
        for (const std::string& p : passages) EXPECT_EQ(namesBothWaysOn(p), c.agrees) << c.text;
    }
}
