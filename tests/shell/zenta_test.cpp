// The program run end to end: the built executable on command files, on piped console input
// and in a real terminal, checked by its output, the configuration files it leaves and its
// exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reflections/rf_lib.h"
#include "tests/shell/text_file.h"
#include "tests/shell/tmux_session.h"
#include "tests/xrayc/ends_within.h"
#include "tests/xrayc/env_scope.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = ZENTA_BINARY_DIR "/zenta";
const std::string kHelpDir = ZENTA_SOURCE_DIR "/data/help/";

// A configuration file that sets only the air absorption; the rest keeps its defaults.
std::string iniWithAirmu(const std::string& airmu) {
    return "[CONFIGURE]\nAIRMU=" + airmu + "\n";
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The whole line of s that holds part; empty when none does.
std::string lineWith(const std::string& s, const std::string& part) {
    const size_t at = s.find(part);
    if (at == std::string::npos) return {};
    const size_t from = s.rfind('\n', at);
    const size_t start = from == std::string::npos ? 0 : from + 1;
    return s.substr(start, s.find('\n', at) - start);
}

size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
}

struct Outcome {
    int rc = -1;
    std::string out;
};

class Zenta : public EnvScopeTest {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zenta_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        // nothing of the machine's own settings may steer the runs
        for (const char* v : {"ZENT_SYSTEM", "KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR",
                              "ZENT_DBGLEVEL", "KUVO_DBGLEVEL", "ZENT_LINK_ADDRESS"})
            unset(v);
        set("ZENT_DIAG_DIR", mDir.string() + "/");
        set("HOME", mDir.string());
    }
    void TearDown() override {
        EnvScopeTest::TearDown();
        fs::remove_all(mDir);
    }

    // KUVO_ON=1: a command file goes on after a failed command.
    void keepGoing(bool on) {
        if (on)
            set("KUVO_ON", "1");
        else
            unset("KUVO_ON");
    }

    // Runs the program in the test's directory with the given arguments and console input.
    // zenta run with the switch character swchar (nullptr: the default), from a folder whose
    // configuration is the ordinary one and where the command file has not run yet.
    Outcome zentaWith(const char* swchar, const std::string& args) {
        if (swchar)
            set("KUVO_SWCHAR", swchar);
        else
            unset("KUVO_SWCHAR");
        writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
        fs::remove(mDir / "ran");
        return zenta(args);
    }
    Outcome zenta(const std::string& args, const std::string& input = "") {
        writeFile(mDir / "console.in", input);
        const std::string cmd = "cd '" + mDir.string() + "' && '" + kBinary + "' " + args +
                                " < console.in > console.out 2>&1";
        Outcome r;
        const int st = std::system(cmd.c_str());
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = readFile(mDir / "console.out");
        return r;
    }

    // As zenta, run by a user without the power to read every file: root runs the program as
    // user 65534, in a folder that user may write; anyone else as itself.
    Outcome zentaUnprivileged(const std::string& args) {
        writeFile(mDir / "console.in", "");
        fs::permissions(mDir, fs::perms::all);
        const std::string cmd = "cd '" + mDir.string() + "' && '" + kBinary + "' " + args +
                                " < console.in > console.out 2>&1";
        Outcome r;
        const pid_t pid = fork();
        if (pid == 0) {
            if (::geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(98);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(99);
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = readFile(mDir / "console.out");
        return r;
    }

    // As zenta, with every file the program writes limited to fsize bytes (the program itself
    // must keep SIGXFSZ from ending it); its console output comes through a pipe, which the limit
    // does not cut.
    Outcome zentaLimited(const std::string& args, long fsize) {
        writeFile(mDir / "console.in", "");
        std::vector<std::string> argv = {kBinary};
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        int fds[2];
        Outcome r;
        if (pipe(fds) != 0) return r;
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (chdir(mDir.c_str()) != 0) _exit(98);
            const int in = ::open("console.in", O_RDONLY);
            if (in >= 0) dup2(in, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            signal(SIGXFSZ, SIG_DFL);
            rlimit lim{};
            getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(fsize);
            setrlimit(RLIMIT_FSIZE, &lim);
            std::vector<char*> v;
            for (std::string& a : argv) v.push_back(a.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(99);
        }
        ::close(fds[1]);
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            r.out.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // What the terminal's shell writes to "status" once the program has ended ("" if it never
    // does), polled until it is there.
    std::string statusWhenWritten() const {
        std::string status;
        testutil::pollUntil(
            [&] {
                status = readFile(mDir / "status");
                return !status.empty();
            },
            std::chrono::milliseconds(50));
        return status;
    }

    fs::path mDir;
};

// ---------------------------------------------------------------------------------------
// Start-up: which configuration is read, and where the run saves it

TEST_F(Zenta, ReadsTheFirstConfigurationThatExistsAndSavesToTheOwnFile) {
    struct Case {
        const char* what;
        const char* args;
        bool own, mine, site;  // zenta.ini, mine.ini, site/zentadef.ini exist
        const char* shown;     // after "Getting configuration from ", or "" for defaults
        const char* airmu;     // saved in zenta.ini at the end
    };
    const Case kCases[] = {
        {"own file", "job", true, true, true, "zenta.ini", "0.02000"},
        {"no own file: site fallback", "job", false, false, true, "site/zentadef.ini", "0.03000"},
        {"/NOREL skips the own file", "/NOREL job", true, false, true, "site/zentadef.ini",
         "0.03000"},
        {"/D fallback", "/D=mine job", false, true, true, "mine.ini", "0.04000"},
        {"missing /D falls back to the site", "/D=none job", false, false, true,
         "site/zentadef.ini", "0.03000"},
        {"nothing found", "/D=none job", false, false, false, "", "0.01000"},
        {"/NOPROMPT /NOREL with the own file", "/NOPROMPT /NOREL job", true, false, false, "",
         "0.01000"},
    };
    for (const Case& c : kCases) {
        fs::remove_all(mDir / "site");
        fs::create_directories(mDir / "site");
        for (const char* f : {"zenta.ini", "mine.ini"}) fs::remove(mDir / f);
        if (c.own) writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
        if (c.mine) writeFile(mDir / "mine.ini", iniWithAirmu("0.04000"));
        if (c.site) writeFile(mDir / "site/zentadef.ini", iniWithAirmu("0.03000"));
        set("ZENT_SYSTEM", (mDir / "site").string() + "/");
        writeFile(mDir / "job.tvk", "EXIT\n");

        const Outcome r = zenta(c.args);
        EXPECT_EQ(r.rc, 0) << c.what << "\n" << r.out;
        const std::string shown =
            *c.shown == '\0'
                ? std::string("Default configuration will be used.")
                : "Getting configuration from " +
                      (c.shown[0] == 's' ? mDir.string() + "/" : std::string()) + c.shown;
        EXPECT_TRUE(contains(r.out, shown)) << c.what << "\n" << r.out;
        EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), c.airmu) << c.what;
        EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "CFGNAME"), "zenta.ini") << c.what;
        // the defaults files are read, never written
        if (c.mine) {
            EXPECT_EQ(readFile(mDir / "mine.ini"), iniWithAirmu("0.04000")) << c.what;
        }
        if (c.site) {
            EXPECT_EQ(readFile(mDir / "site/zentadef.ini"), iniWithAirmu("0.03000")) << c.what;
        }
    }
}

TEST_F(Zenta, SlashCNamesTheConfigurationReadAndSaved) {
    writeFile(mDir / "job.tvk", "CONFIGURE other.ini /AIRMU=0.06\n");
    writeFile(mDir / "other.ini", iniWithAirmu("0.05000"));
    Outcome r = zenta("/C=other job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Getting configuration from other.ini")) << r.out;
    EXPECT_EQ(iniValue(mDir / "other.ini", "CONFIGURE", "AIRMU"), "0.06000");
    EXPECT_FALSE(fs::exists(mDir / "zenta.ini"));

    // a "/C" file that does not exist yet is where the run's defaults are saved
    writeFile(mDir / "job.tvk", "EXIT\n");
    r = zenta("/C=fresh job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Default configuration will be used.")) << r.out;
    EXPECT_EQ(iniValue(mDir / "fresh.ini", "CONFIGURE", "AIRMU"), "0.01000");

    // read from the site file, saved under the "/C" name: the shared file is never written
    fs::create_directories(mDir / "site");
    writeFile(mDir / "site/zentadef.ini", iniWithAirmu("0.03000"));
    set("ZENT_SYSTEM", (mDir / "site").string() + "/");
    writeFile(mDir / "job.tvk", "EXIT\n");
    r = zenta("/C=mine job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Getting configuration from " + mDir.string() + "/site/")) << r.out;
    EXPECT_EQ(iniValue(mDir / "mine.ini", "CONFIGURE", "AIRMU"), "0.03000");
    EXPECT_EQ(iniValue(mDir / "mine.ini", "CONFIGURE", "CFGNAME"), "mine.ini");
    EXPECT_EQ(readFile(mDir / "site/zentadef.ini"), iniWithAirmu("0.03000"));
}

TEST_F(Zenta, MissingFilesEndTheProcessWithStatusOne) {
    writeFile(mDir / "job.tvk", "EXIT\n");
    struct Case {
        const char* args;
        const char* text;
    };
    const Case kCases[] = {
        {"/NOPROMPT job", "Can't find requested .ini (configuration) file: zenta.ini"},
        {"/NOPROMPT /NOREL job", "Can't find requested .ini (configuration) file: zenta.ini"},
        {"/C=mine /NOPROMPT job", "Can't find requested .ini (configuration) file: mine"},
        {"nofile", "Can't find requested TROV command file: nofile"},
        {"/NOPROMPT nofile", "Can't find requested TROV command file: nofile"},
    };
    for (const Case& c : kCases) {
        const Outcome r = zenta(c.args);
        EXPECT_EQ(r.rc, 1) << c.args << "\n" << r.out;
        const size_t at = r.out.find("Exception: ");
        ASSERT_NE(at, std::string::npos) << c.args << "\n" << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(contains(line, c.text)) << line;
        EXPECT_TRUE(line.size() >= 18 && line.substr(line.size() - 18) == ". Exiting program.")
            << line;
        EXPECT_FALSE(fs::exists(mDir / "zenta.ini")) << c.args;
    }
}

// A new folder: under /NOPROMPT the run stops and says what to do, /D included; each way it
// names then starts the run, and the run without /NOPROMPT leaves the zenta.ini with which
// the next /NOPROMPT run goes.
TEST_F(Zenta, ANewFolderIsToldHowToStartAndStartsThatWay) {
    writeFile(mDir / "job.tvk", "SYSTEM touch ran\n");
    writeFile(mDir / "site.ini", iniWithAirmu("0.04000"));
    for (const char* args : {"/NOPROMPT job", "/NOPROMPT /D=site.ini job"}) {
        const Outcome r = zenta(args);
        EXPECT_EQ(r.rc, 1) << args << "\n" << r.out;
        const std::string line = lineWith(r.out, "Exception: ");
        for (const char* part : {"Can't find requested .ini (configuration) file: zenta.ini. ",
                                 "Under /NOPROMPT it must exist (/D is not used)",
                                 "copy a configuration file to that name",
                                 "name an existing one with /C=file", "run once without /NOPROMPT"})
            EXPECT_TRUE(contains(line, part)) << part << "\n" << line;
        EXPECT_FALSE(fs::exists(mDir / "ran")) << args;
        EXPECT_FALSE(fs::exists(mDir / "zenta.ini")) << args;
    }
    // an existing one named with /C
    Outcome r = zenta("/NOPROMPT /C=site.ini job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(fs::exists(mDir / "ran"));
    EXPECT_FALSE(fs::exists(mDir / "zenta.ini"));
    // once without /NOPROMPT, from the /D file: saved as zenta.ini, with which /NOPROMPT runs
    r = zenta("/D=site.ini job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.04000");
    fs::remove(mDir / "ran");
    r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Getting configuration from zenta.ini")) << r.out;
    EXPECT_TRUE(fs::exists(mDir / "ran"));
    // or from the defaults, with nothing to start from
    fs::remove(mDir / "zenta.ini");
    r = zenta("job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Default configuration will be used.")) << r.out;
    EXPECT_EQ(readFile(mDir / "zenta.ini"), readFile(ZENTA_SOURCE_DIR "/data/zenta.ini"));
}

// "/NOPROMT" was ignored (the run then waited for prompts in a batch job), "/TH=abc" and
// "/TH=4294967297" ran one thread as "/TH=0" does: a switch that is none of the program's, or
// whose value does not convert, ends the start-up naming it, before anything ran.
TEST_F(Zenta, ASwitchThatIsNoneOfTheProgramsOrWhoseValueDoesNotConvertEndsTheStartUp) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk", "SYSTEM touch ran\n");
    struct Case {
        const char* args;
        const char* swchar;  // KUVO_SWCHAR, or nullptr
        const char* text;    // in the "Exception: " line; nullptr: the run goes
    };
    const Case kCases[] = {
        {"/NOPROMT job", nullptr,
         "Unknown command-line switch: /NOPROMT (zenta --help lists the switches)"},
        {"/TH=2 /x=1 job", nullptr, "Unknown command-line switch: /x ("},
        {"/T=4 job", nullptr, "Unknown command-line switch: /T ("},  // shorter than "/TH"
        // the range the value is held to, not an int's
        {"/TH=abc job", nullptr,
         "Bad value of command-line switch /TH: \"abc\" (a whole number of threads is wanted, 1 "
         "to 128; one outside is held to that range)"},
        {"/threads:2.5 job", nullptr, "Bad value of command-line switch /TH: \"2.5\""},
        {"/PR=high job", nullptr,
         "Bad value of command-line switch /PR: \"high\" (a whole number is wanted, 1 to 8; one "
         "outside is held to that range)"},
        {"/SO=50x job", nullptr,
         "Bad value of command-line switch /SO: \"50x\" (a TCP port number is wanted, 1 to "
         "65535)"},
        {"/C= job", nullptr, "Bad value of command-line switch /C: \"\" (a file name is wanted)"},
        {"/D job", nullptr, "Bad value of command-line switch /D: \"\" (a file name is wanted)"},
        {"-NOPROMT job", "-", "Unknown command-line switch: -NOPROMT ("},
        {"-TH=abc job", "-", "Bad value of command-line switch -TH: \"abc\""},
        // a value needed and not given, in each form and with either switch character
        {"/TH= job", nullptr,
         "Bad value of command-line switch /TH: \"\" (a whole number of threads is wanted"},
        {"/th: job", nullptr, "Bad value of command-line switch /TH: \"\""},
        {"/TH job", nullptr, "Bad value of command-line switch /TH: \"\""},
        {"/PR job", nullptr, "Bad value of command-line switch /PR: \"\" (a whole number is"},
        {"-SO= job", "-", "Bad value of command-line switch -SO: \"\" (a TCP port number"},
        {"-th job", "-", "Bad value of command-line switch -TH: \"\""},
        // ports that are none
        {"/SO=0 job", nullptr,
         "Bad value of command-line switch /SO: \"0\" (a TCP port number is wanted, 1 to 65535)"},
        {"/SO=-1 job", nullptr, "Bad value of command-line switch /SO: \"-1\""},
        {"-SO:65536 job", "-", "Bad value of command-line switch -SO: \"65536\""},
        // a value given to a switch that takes none: the command file was taken for it
        {"/r:x/job.tvk", nullptr,
         "Command-line switch /r takes no value: \"x/job.tvk\" (give the switch alone; a command "
         "file is named apart, after a blank)"},
        {"/m=x/job.tvk", nullptr, "Command-line switch /m takes no value: \"x/job.tvk\""},
        {"/NOPROMPT=N job", nullptr, "Command-line switch /NOPROMPT takes no value: \"N\""},
        {"/BA=N job", nullptr, "Command-line switch /BA takes no value: \"N\""},
        {"/R=7 job", nullptr, "Command-line switch /R takes no value: \"7\""},
        {"/pl: /noprompt job", nullptr, "Command-line switch /pl takes no value: \"\""},
        {"/NOREL=Y job", nullptr, "Command-line switch /NOREL takes no value"},
        {"/HI=1 job", nullptr, "Command-line switch /HI takes no value"},
        {"/BR:1 job", nullptr, "Command-line switch /BR takes no value"},
        {"-r:x/job.tvk", "-", "Command-line switch -r takes no value: \"x/job.tvk\""},
        {"-NOPROMPT=N job", "-", "Command-line switch -NOPROMPT takes no value"},
        // the program's own switches, as a user may type them; numbers outside a held range,
        // an int's included, are held
        {"/noprompt /th=500 /Pr=9 /R /BATCH job", nullptr, nullptr},
        {"/NOPROMPT /TH=4294967297 /PR=4294967297 job", nullptr, nullptr},
        {"/TH=-3 /PR=0 /NOREL /d:zenta.ini job", nullptr, nullptr},
        {"-noprompt -TH:2 job", "-", nullptr},
        // every switch in its shortest form, with either switch character
        {"/m /pl /ba /hi /br /r /th=2 /pr=1 /c=zenta.ini /d=zenta.ini job", nullptr, nullptr},
        {"-m -pl -ba -hi -br -r -th=2 -pr=1 -c=zenta.ini -d=zenta.ini job", "-", nullptr},
        {"/norel /noprompt job", nullptr, nullptr},
    };
    for (const Case& c : kCases) {
        const Outcome r = zentaWith(c.swchar, c.args);
        if (c.text == nullptr) {
            EXPECT_EQ(r.rc, 0) << c.args << "\n" << r.out;
            EXPECT_TRUE(fs::exists(mDir / "ran")) << c.args;
            continue;
        }
        EXPECT_EQ(r.rc, 1) << c.args << "\n" << r.out;
        const std::string line = lineWith(r.out, "Exception: ");
        EXPECT_TRUE(contains(line, c.text)) << c.args << "\n" << r.out;
        EXPECT_TRUE(line.size() >= 18 && line.substr(line.size() - 18) == ". Exiting program.")
            << line;
        EXPECT_FALSE(fs::exists(mDir / "ran")) << c.args;
        EXPECT_EQ(readFile(mDir / "zenta.ini"), iniWithAirmu("0.02000")) << c.args;
    }
}

// A command file whose name held a double quote failed in the reader without naming it; a /C
// name holding a line feed was saved as two lines and read back without a word. Both end the
// start-up naming the name.
TEST_F(Zenta, FileNamesTheReaderOrTheConfigurationCannotHoldAreRefused) {
    writeFile(mDir / "my\"job.tvk", "SYSTEM touch ran\n");
    struct Case {
        const char* args;
        const char* text;
    };
    const Case kCases[] = {
        {"'my\"job.tvk'", "A command file name cannot hold a double quote (\"): \"my\"job.tvk\""},
        {"'/C=x\ny.ini' /NOPROMPT",
         "Bad value of command-line switch /C: \"x\ny.ini\" (a file "
         "name without control characters (a line feed) is wanted)"},
        {"'/D=site\n.ini'", "Bad value of command-line switch /D: \"site\n.ini\""},
    };
    for (const Case& c : kCases) {
        const Outcome r = zentaWith(nullptr, c.args);
        EXPECT_EQ(r.rc, 1) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Exception: ")) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.text)) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(mDir / "ran")) << c.args;
        EXPECT_EQ(readFile(mDir / "zenta.ini"), iniWithAirmu("0.02000")) << c.args;
        EXPECT_FALSE(fs::exists(mDir / "x")) << c.args;
    }
}

// "zenta /NOPROMPT /proc/self/cwd/run.tvk" ran nothing with exit 0: the path was taken for "/PR"
// (and "/root/..." for "/R", "/mnt/..." for "/M"); "zenta first.tvk run.tvk" dropped run.tvk
// without a word. An argument holding a "/" or a "." before any "=" or ":" is a file name, and
// a second command file ends the start-up naming it.
TEST_F(Zenta, AnArgumentThatIsAPathIsTheCommandFileAndASecondOneEndsTheStartUp) {
    writeFile(mDir / "job.tvk", "SYSTEM touch ran\n");
    writeFile(mDir / "-threads.tvk", "SYSTEM touch ran\n");
    writeFile(mDir / "my job,1.tvk", "SYSTEM touch ran\n");
    struct Case {
        std::string args;
        const char* swchar;  // KUVO_SWCHAR, or nullptr
        std::string text;    // in the "Exception: " line; empty: the run goes
    };
    std::vector<Case> cases = {
        // run, through a path that begins like "/PR"
        {"/NOPROMPT /proc/self/cwd/job.tvk", nullptr, ""},
        {"/proc/self/cwd/job /TH=1", nullptr, ""},
        {"/NOPROMPT " + mDir.string() + "/job.tvk", nullptr, ""},
        // the command reader's delimiters are part of the name
        {"/NOPROMPT 'my job,1.tvk'", nullptr, ""},
        // with "-" for the switch character, a name beginning with it
        {"-NOPROMPT -threads.tvk", "-", ""},
        {"-noprompt /proc/self/cwd/job", "-", ""},
        // a second command file, whichever comes first
        {"/NOPROMPT job.tvk other.tvk", nullptr,
         "More than one command file given: other.tvk (job.tvk is the one; call the others from "
         "it with @name)"},
        {"job /NOPROMPT /proc/self/cwd/job.tvk", nullptr,
         "More than one command file given: /proc/self/cwd/job.tvk (job is the one"},
        {"-NOPROMPT job -threads.tvk", "-", "More than one command file given: -threads.tvk"},
    };
    // a path beginning like each switch is a file: here one that does not exist, so its name is
    // in the error where the switch's letters would have run the console instead
    for (const char* top : {"/r", "/m", "/pr", "/pl", "/ba", "/br", "/hi", "/so", "/th", "/nor",
                            "/C", "/D", "/NOPROMPT"}) {
        const std::string path = std::string(top) + "zz_no_such/job.tvk";
        cases.push_back({"/NOPROMPT " + path, nullptr,
                         "Can't find requested TROV command file: " + path + ". Exiting program."});
    }
    cases.push_back({"/NOPROMPT /th.tvk", nullptr,
                     "Can't find requested TROV command file: /th.tvk. Exiting program."});
    for (const Case& c : cases) {
        const Outcome r = zentaWith(c.swchar, c.args);
        if (c.text.empty()) {
            EXPECT_EQ(r.rc, 0) << c.args << "\n" << r.out;
            EXPECT_TRUE(fs::exists(mDir / "ran")) << c.args << "\n" << r.out;
            continue;
        }
        EXPECT_EQ(r.rc, 1) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(lineWith(r.out, "Exception: "), c.text)) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(mDir / "ran")) << c.args;
        EXPECT_EQ(readFile(mDir / "zenta.ini"), iniWithAirmu("0.02000")) << c.args;
    }
}

// "zenta --help" looked for a command file of that name.
TEST_F(Zenta, HelpOnTheCommandLinePrintsTheUsage) {
    struct Case {
        const char* args;
        const char* swchar;
    };
    const Case kCases[] = {{"--help", nullptr},
                           {"-h", nullptr},
                           {"/NOPROMPT job --help", nullptr},
                           {"-h", "-"},
                           {"--help", "-"}};
    for (const Case& c : kCases) {
        if (c.swchar)
            set("KUVO_SWCHAR", c.swchar);
        else
            unset("KUVO_SWCHAR");
        const Outcome r = zenta(c.args);
        EXPECT_EQ(r.rc, 0) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.rfind("Usage: zenta [switches] [command file]\n", 0), 0u) << r.out;
        // every switch of the program, the command file and where HELP finds its texts
        for (const char* part :
             {"  /NOPROMPT ", "  /C=file ", "  /D=file ", "  /NOREL ", "  /BA ", "  /PL ", "  /M ",
              "  /HI ", "  /TH=n ", "  /R ", "  /PR=n ", "  /SO=port ", "  /BR ",
              "command file (default extension .tvk)", "ZENT_SYSTEM", "KUVO_SWCHAR",
              "(129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 141 SIGPIPE, 143 SIGTERM)"})
            EXPECT_TRUE(contains(r.out, part)) << c.args << ": " << part << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "Exception")) << r.out;
        EXPECT_FALSE(fs::exists(mDir / "zenta.ini")) << c.args;
    }
}

// The usage sent the user to "HELP STARTING", which HELP answered "No help found for
// STARTING": the topic the usage names is one HELP shows.
TEST_F(Zenta, TheHelpTopicTheUsageNamesIsShownByHelp) {
    Outcome r = zenta("--help");
    ASSERT_EQ(r.rc, 0) << r.out;
    // the words after "HELP", across the line break, up to " tells"
    std::string text = r.out;
    std::replace(text.begin(), text.end(), '\n', ' ');
    const size_t at = text.find("; HELP ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = text.find(" tells", at);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string topic = text.substr(at + 7, end - at - 7);

    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk", "HELP " + topic + "\n");
    set("ZENT_SYSTEM", kHelpDir);
    r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 0) << topic << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "STARTING ZENTA -- the program's command line")) << r.out;
}

// ---------------------------------------------------------------------------------------
// Batch runs: the final save and the exit status

TEST_F(Zenta, BatchRunSavesOnlyAfterACleanEndAndTellsFailuresByItsStatus) {
    struct Case {
        const char* what;
        const char* args;
        const char* job;
        bool keepGoing;  // KUVO_ON=1
        int rc;
        const char* airmu;  // in zenta.ini at the end (0.02000 = not saved)
        bool after;         // the line after the failure ran
    };
    const char* kSet = "CONFIGURE zenta.ini /AIRMU=0.05\n";
    const std::string ok = std::string(kSet) + "SYSTEM touch after\n";
    const std::string bad = std::string(kSet) + "CONFIGURE /READ /WRITE x\nSYSTEM touch after\n";
    const std::string typo = std::string(kSet) + "FROBNICATE\nSYSTEM touch after\n";
    const std::string later = std::string(kSet) + "GLOBAL\nSYSTEM touch after\n";
    const std::string lastBad = ok + "STATISTICS\n";
    const std::string exitFirst = ok + "EXIT\nSYSTEM touch never\n";
    const Case kCases[] = {
        {"end of file", "job", ok.c_str(), false, 0, "0.05000", true},
        {"EXIT", "job", exitFirst.c_str(), false, 0, "0.05000", true},
        {"failed command", "job", bad.c_str(), false, 2, "0.02000", false},
        {"failed command, KUVO_ON", "job", bad.c_str(), true, 2, "0.05000", true},
        {"failed command, /NOPROMPT", "/NOPROMPT job", bad.c_str(), false, 2, "0.05000", true},
        {"unreadable line", "job", typo.c_str(), false, 2, "0.02000", false},
        {"unreadable line, /NOPROMPT", "/NOPROMPT job", typo.c_str(), false, 2, "0.02000", false},
        {"GLOBAL without its store", "job", later.c_str(), false, 2, "0.02000", false},
        {"last command fails, /NOPROMPT", "/NOPROMPT job", lastBad.c_str(), false, 2, "0.02000",
         true},
    };
    for (const Case& c : kCases) {
        writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
        writeFile(mDir / "job.tvk", c.job);
        fs::remove(mDir / "after");
        keepGoing(c.keepGoing);
        const Outcome r = zenta(c.args);
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out;
        EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), c.airmu) << c.what << "\n"
                                                                               << r.out;
        EXPECT_EQ(fs::exists(mDir / "after"), c.after) << c.what;
        EXPECT_FALSE(fs::exists(mDir / "never")) << c.what;
        // a script does not pause after its commands
        EXPECT_FALSE(contains(r.out, "Done.  Press ENTER")) << c.what << "\n" << r.out;
    }
}

// SORT, FILTER and STATISTICS saved the configuration before they ran, so a command file whose
// last command was one of them that then failed left zenta.ini with its values, in a new folder
// and over an existing one. Whichever command fails last, no configuration is made or replaced.
TEST_F(Zenta, AFailingLastCommandLeavesTheConfigurationAsItWas) {
    fs::copy_file(ZENTA_BINARY_DIR "/demo/demo.krp", mDir / "demo.krp");
    const std::string nul9 = " $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL";
    const struct {
        const char* what;
        std::string line;
    } kCommands[] = {
        {"SORT", "SORT nonexist.raw" + nul9 + " /OUTPUT=x.hkl"},
        {"FILTER", "FILTER nonexist.raw /OUTPUT=y.raw"},
        {"STATISTICS", "STATISTICS nonexist.raw /ORIENTATION=$NULL /POINTGROUP=mmm"},
        {"INTEGRATE",
         "INTEGRATE gone_01_0001.qfrm gone.raw /ORIENTATION=demo.krp /SPATIAL=$NULL /NFRAMES=2"},
        {"GLOBAL", "GLOBAL strong._ma x.krp"},
        {"HELP", "HELP NOSUCH"},  // no help folder
        {"CONFIGURE", "CONFIGURE /READ=nonexist"},
        {"no command", "FROBNICATE"},
    };
    const std::string earlier = iniWithAirmu("0.02000");
    for (const auto& c : kCommands)
        for (const char* args : {"job", "/BA job", "/NOPROMPT job"})
            for (bool existing : {false, true}) {
                if (!existing && std::string(args) == "/NOPROMPT job") continue;  // needs one
                fs::remove(mDir / "zenta.ini");
                if (existing) writeFile(mDir / "zenta.ini", earlier);
                writeFile(mDir / "job.tvk", "CONFIGURE zenta.ini /AIRMU=0.05\n" + c.line + "\n");
                const Outcome r = zenta(args);
                const std::string shown = std::string(c.what) + ", " + args +
                                          (existing ? ", over a configuration" : ", new folder");
                EXPECT_EQ(r.rc, 2) << shown << "\n" << r.out;
                EXPECT_TRUE(contains(r.out, "at line 2 in job.tvk")) << shown << "\n" << r.out;
                if (existing)
                    EXPECT_EQ(readFile(mDir / "zenta.ini"), earlier) << shown;
                else
                    EXPECT_FALSE(fs::exists(mDir / "zenta.ini")) << shown;
            }
}

// Command files that were cut, dropped or repeated without a word: an unfinished last command,
// an over-long line, a file that calls itself or a file that cannot be opened. Each ends the
// batch run with status 2 and an error naming the file and the line; nothing after it runs.
TEST_F(Zenta, BrokenCommandFilesEndTheRunWithStatusTwo) {
    struct Case {
        const char* what;
        std::string job;
        std::string other;  // other.tvk
        const char* error;
        int count;  // lines in the file "count" at the end
    };
    const std::string pad(8300, ' ');
    const Case kCases[] = {
        {"final & at the top", "SYSTEM echo x >> count\nSYSTEM touch never &\n", "",
         "Command continued with '&' past the end of command file: job.tvk at line 2", 1},
        {"final & in a called file", "@other\nSYSTEM touch never\n",
         "SYSTEM echo x >> count\nSYSTEM touch never &",
         "Command continued with '&' past the end of command file: other.tvk at line 2", 1},
        {"over-long line", "SYSTEM echo x >> count\nSORT a.raw" + pad + "/OUTPUT=sorted.raw\n", "",
         "Error reading command file: job.tvk at line 2: line longer than 8191 characters", 1},
        {"self-call", "SYSTEM echo x >> count\n@job\nSYSTEM touch never\n", "",
         "Command file calls itself: job.tvk called by job.tvk at line 2", 1},
        {"mutual call", "SYSTEM echo x >> count\n@other\nSYSTEM touch never\n",
         "SYSTEM echo x >> count\n@job\n",
         "Command file calls itself: job.tvk called by other.tvk at line 2", 2},
        {"missing file", "SYSTEM echo x >> count\n@nothere\nSYSTEM touch never\n", "",
         "Can't open command file: nothere.tvk called by job.tvk at line 2: No such file or "
         "directory",
         1},
    };
    for (const Case& c : kCases)
        for (const char* args : {"job", "/NOPROMPT job"}) {
            writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
            writeFile(mDir / "job.tvk", c.job);
            writeFile(mDir / "other.tvk", c.other);
            fs::remove(mDir / "count");
            const Outcome r = zenta(args);
            EXPECT_EQ(r.rc, 2) << c.what << " " << args << "\n" << r.out;
            EXPECT_TRUE(contains(r.out, "TROV error: ")) << c.what << "\n" << r.out;
            EXPECT_TRUE(contains(r.out, c.error)) << c.what << "\n" << r.out;
            EXPECT_EQ(count(readFile(mDir / "count"), "x\n"), static_cast<size_t>(c.count))
                << c.what;
            EXPECT_FALSE(fs::exists(mDir / "never")) << c.what;
            EXPECT_FALSE(fs::exists(mDir / "sorted.raw")) << c.what;
            EXPECT_FALSE(contains(r.out, "Sorting")) << c.what << "\n" << r.out;
            EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.02000") << c.what;
        }
}

// A long title was saved whole, cut at the next start and saved back cut. The longest the file
// holds goes round whole; a longer one is refused when typed.
TEST_F(Zenta, LongTitlesGoRoundTheConfigurationWholeOrAreRefused) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    const std::string longest(1023 - 10, 't');  // "SORTTITLE=" and the title
    writeFile(mDir / "job.tvk", "SORT in.raw /TITLE=\"" + longest + "\"\nCONFIGURE /WRITE after\n");
    Outcome r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 2) << r.out;  // too long for the title SORT hands on
    EXPECT_EQ(iniValue(mDir / "after.ini", "SORT", "SORTTITLE"), longest);
    writeFile(mDir / "job.tvk", "CONFIGURE /WRITE again\n");
    r = zenta("/NOPROMPT /C=after.ini job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(iniValue(mDir / "again.ini", "SORT", "SORTTITLE"), longest);

    writeFile(mDir / "job.tvk", "SORT in.raw /TITLE=\"" + longest + "u\"\nSYSTEM touch never\n");
    r = zenta("job");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "longer than a line of the configuration file takes")) << r.out;
    EXPECT_FALSE(fs::exists(mDir / "never"));
    EXPECT_FALSE(contains(readFile(mDir / "zenta.ini"), longest)) << "nothing saved";
}

TEST_F(Zenta, AFailedCommandInACalledFileEndsItsCallersUnlessTheRunGoesOn) {
    struct Case {
        const char* args;
        bool keepGoing;  // KUVO_ON=1
        bool goesOn;     // the called file's next line and its caller's ran
    };
    const Case kCases[] = {
        {"outer", false, false},
        {"outer", true, true},
        {"/NOPROMPT outer", false, true},
        {"/BA outer", false, false},
    };
    writeFile(mDir / "inner.tvk", "CONFIGURE /READ /WRITE x\nSYSTEM touch inner\n");
    writeFile(mDir / "outer.tvk", "@inner\nSYSTEM touch outer\n");
    for (const Case& c : kCases) {
        writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
        fs::remove(mDir / "inner");
        fs::remove(mDir / "outer");
        keepGoing(c.keepGoing);
        const Outcome r = zenta(c.args);
        EXPECT_EQ(r.rc, 2) << c.args << "\n" << r.out;
        EXPECT_EQ(fs::exists(mDir / "inner"), c.goesOn) << c.args << " " << c.keepGoing;
        EXPECT_EQ(fs::exists(mDir / "outer"), c.goesOn) << c.args << " " << c.keepGoing;
        EXPECT_TRUE(contains(r.out, "at line 1 in inner.tvk")) << c.args << "\n" << r.out;
    }
}

// An integer beyond 32 bits wrapped into its range: GLOBAL ran 2 simulations for /NSIM=2^32+2
// and saved NSIM=2. It is refused as its real form and a value just past the range are, and
// the configuration keeps what it had.
TEST_F(Zenta, AQualifierBeyond32BitsIsRefusedNotWrapped) {
    for (const char* nsim : {"4294967298", "4294967298.0", "10002", "-4294967294"}) {
        writeFile(mDir / "zenta.ini", "[GLOBAL]\nNSIM=7\n");
        writeFile(mDir / "job.tvk",
                  std::string("GLOBAL store._ma start.krp out.krp /NSIM=") + nsim + "\n");
        const Outcome r = zenta("/NOPROMPT job");
        EXPECT_EQ(r.rc, 2) << nsim << "\n" << r.out;
        EXPECT_TRUE(contains(
            r.out, std::string("Bad parameter-pool item=value: /NSIM [NSIM]=\"") + nsim + "\""))
            << r.out;
        EXPECT_FALSE(contains(r.out, "Can't read ._ma file")) << "GLOBAL ran\n" << r.out;
        EXPECT_EQ(iniValue(mDir / "zenta.ini", "GLOBAL", "NSIM"), "7") << nsim;
    }
}

// SEED=99999999999 was read and saved back as 1215752191, CYCLIM=4294967297 as 1: such a
// configuration ends the start-up naming the item, the file and the line, and stays as it was.
TEST_F(Zenta, AConfigurationIntegerBeyond32BitsEndsTheStartUpAndIsNotRewritten) {
    struct Case {
        const char* ini;
        const char* item;
        int line;
    };
    const Case kCases[] = {
        {"[GLOBAL]\nNSIM=7\nSEED=99999999999\n", "/SEED [SEED]=\"99999999999\"", 3},
        {"[GLOBAL]\nCYCLIM=4294967297\n", "/CYCLIM [CYCLIM]=\"4294967297\"", 2},
        {"[INTEGRATE]\nCYCLIM=4294967297\n", "/CYCLIM [CYCLIM]=\"4294967297\"", 2},
    };
    for (const Case& c : kCases) {
        writeFile(mDir / "zenta.ini", c.ini);
        writeFile(mDir / "job.tvk", "CONFIGURE /AIRMU=0.05\nEXIT\n");
        const Outcome r = zenta("/NOPROMPT job");
        EXPECT_EQ(r.rc, 1) << c.ini << "\n" << r.out;
        const std::string line = lineWith(r.out, "Exception: ");
        EXPECT_TRUE(contains(line, c.item)) << line << "\n" << r.out;
        EXPECT_TRUE(contains(line, "in INI file zenta.ini, line " + std::to_string(c.line)))
            << line;
        EXPECT_EQ(readFile(mDir / "zenta.ini"), c.ini);
    }
}

TEST_F(Zenta, FailuresAreWarnedWithTheirPlaceInTheScript) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk",
              "! a comment line\nINTEGRATE\nGLOBAL\nFILTER\nSORT\nSTATISTICS\nFROBNICATE\n");
    const Outcome r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 2) << r.out;
    // every command runs on its stored inputs, which do not exist: INTEGRATE's parameter file
    // is found missing before anything is written
    EXPECT_TRUE(contains(r.out, "No such file or directory: ylid.krp at line 2 in job.tvk"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Can't read ._ma file: ylid._ma")) << r.out;
    EXPECT_FALSE(contains(r.out, "is not yet available")) << r.out;
    EXPECT_TRUE(contains(r.out, "filtered.raw")) << r.out;
    EXPECT_FALSE(contains(r.out, "FILTER is not yet available")) << r.out;
    EXPECT_TRUE(contains(r.out, "unsorted.raw")) << r.out;
    EXPECT_TRUE(contains(r.out, "lys.raw")) << r.out;
    EXPECT_TRUE(contains(r.out, "TROV error: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Unrecognized command")) << r.out;
}

TEST_F(Zenta, FailingCommandsStillCheckAndKeepTheirArguments) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk",
              "SORT in.raw /POINTGROUP=nonsense\n"
              "GLOBAL strong._ma\n"
              "INTEGRATE run_01_0001.qfrm run.raw /APPEND\n"
              "CONFIGURE /WRITE after\n");
    const Outcome r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 2) << r.out;
    // refused values: the pool keeps what it had
    EXPECT_TRUE(contains(r.out, "Bad parameter-pool item=value: /POINTGROUP")) << r.out;
    EXPECT_FALSE(contains(r.out, "SORT is not yet available")) << r.out;
    EXPECT_EQ(iniValue(mDir / "after.ini", "SORT", "SORTPOINTGP"), "4/mmm");
    EXPECT_TRUE(contains(r.out, "Can't interpret GLOBAL command: Required argument $2 is missing"))
        << r.out;
    // accepted values are kept, also when the command then fails
    EXPECT_EQ(iniValue(mDir / "after.ini", "GLOBAL", "GLOBINNAME"), "strong._ma");
    EXPECT_TRUE(contains(r.out, "No such file or directory: ylid.krp at line 3")) << r.out;
    EXPECT_EQ(iniValue(mDir / "after.ini", "INTEGRATE", "OUTNAME"), "run.raw");
    EXPECT_EQ(iniValue(mDir / "after.ini", "INTEGRATE", "IAPPEND"), "1");
}

// Spots of an orthorhombic 5 x 6 x 7 Angstrom cell, all indices non-zero, with their
// sin(theta)/lambda; the first index runs over the given values.
void writeCellSpots(const fs::path& p, const std::vector<int>& hs) {
    int ier = 0;
    RfFile* fp = rfOpen(p.string(), "", "w", &ier);
    ASSERT_NE(fp, nullptr) << p;
    for (int h : hs)
        for (int k = 1; k <= 3; ++k)
            for (int l = 1; l <= 3; ++l) {
                RfReflection r;
                r.iHKLs = HKLs(h, k, l, 0, 0, 0);
                r.iSTL = static_cast<int>(
                    std::lround(5000.0 * std::sqrt(h * h / 25.0 + k * k / 36.0 + l * l / 49.0)));
                r.iBatNo = 1;
                r.xyzObs[2] = static_cast<float>(k + l);
                r.fI = 100.0f;
                r.fSigma = 10.0f;
                r.fPkFrac = 1.0f;
                r.iComponentNum = 1;
                rfWrite(fp, r, 0);
            }
    ASSERT_EQ(rfClose(fp), 0);
}

TEST_F(Zenta, SortAndStatisticsRunFromACommandFile) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeCellSpots(mDir / "b.raw", {3, 2});
    writeCellSpots(mDir / "a.raw", {1});
    writeFile(mDir / "runs.lis", "b.raw\n");
    // SORT pre-fills STATISTICS, which then runs on the stored values
    writeFile(mDir / "job.tvk",
              "SORT a.raw @runs.lis $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL &\n"
              "  /OUTPUT=sorted.raw /LISTFILE=run._ls /POINTGROUP=mmm /TITLE=\"Cell 7\"\n"
              "STATISTICS\n");
    const Outcome r = zenta("job");
    EXPECT_EQ(r.rc, 0) << r.out;
    const std::string listing = readFile(mDir / "run._ls");
    for (const char* line :
         {"Sorting Reflection File ==============================", "Sorting input files:",
          "Computing Reflection File Statistics ==========", "Statistics from [Cell 7]",
          "Statistics for reflections in sorted.raw", "Attempting to compute cell constants",
          // the cell fitted to the sorted file: a near 5, angles right
          "        Y    5.0", "   90.000   90.000   90.000       mmm"})
        EXPECT_TRUE(contains(listing, line)) << line << "\n" << listing;
    EXPECT_FALSE(contains(listing, "WARNING")) << listing;
    // 27 spots, sorted by index: the ones from a.raw (h = 1) come first
    int ier = 0;
    RfFile* fp = rfOpen((mDir / "sorted.raw").string(), "", "r", &ier);
    ASSERT_NE(fp, nullptr);
    std::vector<int> hs;
    RfReflection rf;
    while (rfReadLine(fp, &rf) == 0) hs.push_back(rf.iHKLs.m_indices[0]);
    rfClose(fp);
    ASSERT_EQ(hs.size(), 27u);
    EXPECT_TRUE(std::is_sorted(hs.begin(), hs.end()));
    // the statistics made their plot files, and both commands saved the configuration
    EXPECT_TRUE(fs::exists(mDir / "sorted.exx"));
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "STAT", "STATINNAME"), "sorted.raw");
}

// Under a file-size limit (as on a full disk) the listing of STATISTICS is cut: the run ends
// with status 2 and says which file could not be written and why; the plot files of the earlier
// run stay as they were, and no temporary is left.
TEST_F(Zenta, AListingThatCannotBeWrittenFailsTheRun) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeCellSpots(mDir / "a.raw", {1, 2});
    writeFile(mDir / "a.exx", "the earlier run's plot\n");
    writeFile(mDir / "job.tvk",
              "STATISTICS a.raw /ORIENTATION=$NULL /LISTFILE=run._ls /POINTGROUP=mmm /PLOTS=Y\n");
    for (const char* args : {"job", "/NOPROMPT job"}) {
        fs::remove(mDir / "run._ls");
        const Outcome r = zentaLimited(args, 2048);
        EXPECT_EQ(r.rc, 2) << args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "File too large -- can't write list file run._ls"))
            << args << "\n"
            << r.out;
        EXPECT_EQ(fs::file_size(mDir / "run._ls"), 2048u) << args;
        EXPECT_EQ(readFile(mDir / "a.exx"), "the earlier run's plot\n") << args;
        EXPECT_FALSE(fs::exists(mDir / "a.eyy")) << args;
        for (const auto& e : fs::directory_iterator(mDir))
            EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos)
                << args << ": " << e.path();
    }
}

TEST_F(Zenta, AFailedFinalSaveIsWarned) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    // the current configuration file lies in a folder that does not exist
    writeFile(mDir / "job.tvk", "CONFIGURE \"nodir/x.ini\" /AIRMU=0.07\n");
    const Outcome r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "WARNING: Can't write .ini file (may be write-protected): "
                         "nodir/x.ini"))
        << r.out;
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.02000");
}

TEST_F(Zenta, AReadOnlyConfigurationIsLeftAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to read-only files";
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    fs::permissions(mDir / "zenta.ini", fs::perms::owner_read);
    writeFile(mDir / "job.tvk", "CONFIGURE zenta.ini /AIRMU=0.05\n");
    const Outcome r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "WARNING")) << r.out;
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.02000");
}

// A configuration of mode 000 or 0200 was taken for a missing one: the run went on the defaults
// and its end wrote them over the file. A configuration or command file that exists but cannot
// be read ends the start-up naming it and the reason, and stays as it was.
TEST_F(Zenta, AFileThatExistsButCannotBeReadEndsTheStartUpAndIsKept) {
    struct Case {
        const char* args;
        const char* file;  // made unreadable
        mode_t mode;
        const char* text;  // after "Can't read "
    };
    const Case kCases[] = {
        {"job", "zenta.ini", 0000, "configuration file zenta.ini: Permission denied"},
        {"job", "zenta.ini", 0200, "configuration file zenta.ini: Permission denied"},
        {"/NOPROMPT job", "zenta.ini", 0000, "configuration file zenta.ini: Permission denied"},
        {"/NOREL job", "zenta.ini", 0200, "configuration file zenta.ini: Permission denied"},
        {"/C=mine.ini /BA job", "mine.ini", 0000, "configuration file mine.ini: Permission denied"},
        {"/D=site.ini job", "site.ini", 0000, "site.ini: Permission denied"},
        {"job", "job.tvk", 0000, "command file job: Permission denied"},
    };
    for (const Case& c : kCases) {
        fs::remove(mDir / "zenta.ini");
        if (std::string(c.args) != "/D=site.ini job")
            writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
        writeFile(mDir / "job.tvk", "CONFIGURE zenta.ini /AIRMU=0.05\nSYSTEM touch ran\n");
        writeFile(mDir / c.file, iniWithAirmu("0.03000"));
        fs::remove(mDir / "ran");
        ::chmod((mDir / c.file).c_str(), c.mode);
        const Outcome r = zentaUnprivileged(c.args);
        ::chmod((mDir / c.file).c_str(), 0644);
        EXPECT_EQ(r.rc, 1) << c.args << "\n" << r.out;
        const std::string line = lineWith(r.out, "Exception: ");
        EXPECT_TRUE(contains(line, "Can't read ") && contains(line, c.text)) << c.args << "\n"
                                                                             << r.out;
        EXPECT_FALSE(contains(r.out, "Default configuration will be used.")) << c.args;
        EXPECT_FALSE(fs::exists(mDir / "ran")) << c.args;
        EXPECT_EQ(readFile(mDir / c.file), iniWithAirmu("0.03000")) << c.args;
    }
    // a folder in the configuration's place cannot be read by anyone
    fs::remove(mDir / "zenta.ini");
    fs::create_directory(mDir / "zenta.ini");
    const Outcome r = zenta("job");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(contains(lineWith(r.out, "Exception: "), "zenta.ini")) << r.out;
    EXPECT_TRUE(contains(lineWith(r.out, "Exception: "), "Is a directory")) << r.out;
    EXPECT_TRUE(fs::is_directory(mDir / "zenta.ini"));
}

// ---------------------------------------------------------------------------------------
// Switches

TEST_F(Zenta, NoPromptShowsTheProgramTheLineAndEveryCommandRead) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk", "CONF  zenta.ini,/AIRMU=0.05 ! set\n");
    const Outcome r = zenta("/NOPROMPT job.tvk");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.rfind("ZENTA V8.34A\nzenta /NOPROMPT job.tvk\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "\nZENTA> CONF  zenta.ini,/AIRMU=0.05 ! set\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nZENTA> (End of input)\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "\x1b[")) << "plain listing: no escape sequences";
}

TEST_F(Zenta, HiddenOutputNeedsACommandFile) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk", "CONFIGURE /WRITE copy\n");
    Outcome r = zenta("/HI job");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(mDir / "copy.ini"));

    r = zenta("/HI /BA", "EXIT\n");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "WARNING: /HIDDEN is ignored in interactive mode...")) << r.out;
}

TEST_F(Zenta, PriorityLowersTheProcessByOneStepLessThanItsValue) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk", "SYSTEM nice > nice.txt\n");
    const int base = std::stoi(runCapture("nice"));
    struct Case {
        const char* sw;
        int steps;
    };
    const Case kCases[] = {{"", 0}, {"/PR=0", 0}, {"/PR=1", 0}, {"/PR=5", 4}, {"/PR=20", 7}};
    for (const Case& c : kCases) {
        const Outcome r = zenta(std::string(c.sw) + " job");
        EXPECT_EQ(r.rc, 0) << c.sw << "\n" << r.out;
        EXPECT_EQ(std::stoi(readFile(mDir / "nice.txt")), std::min(19, base + c.steps)) << c.sw;
    }
}

TEST_F(Zenta, ClientLinkSendsTheProgramAndAPortInUseEndsTheRun) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    // the port, the ports there are and the system's reason; a number that is no port is
    // refused with the switch, before any link is tried
    writeFile(mDir / "job.tvk", "EXIT\n");
    struct Case {
        int port;
        std::string text;
    };
    const std::string inUse = "Can't bind IpcConnection to port " + std::to_string(port) +
                              " (TCP ports are 1 to 65535): Address already in use";
    for (const Case& c : {Case{port, inUse},
                          Case{70000,
                               "Bad value of command-line switch /SO: \"70000\" (a TCP "
                               "port number is wanted, 1 to 65535)"},
                          Case{99999, "Bad value of command-line switch /SO: \"99999\""}}) {
        const Outcome bad = zenta("/SO=" + std::to_string(c.port) + " job");
        EXPECT_EQ(bad.rc, 1) << bad.out;
        EXPECT_TRUE(contains(lineWith(bad.out, "Exception: "), c.text)) << bad.out;
    }
    ::close(s);
    Outcome r;

    // the port is free now: a client that connects gets the program's identity
    // the job waits until the client is connected, then a command step takes it in
    writeFile(mDir / "job.tvk", "SYSTEM \"while [ ! -e go ]; do sleep 0.05; done\"\nSYSTEM true\n");
    std::atomic<bool> ended{false};
    std::thread program([&] {
        r = zenta("/SO=" + std::to_string(port) + " job");
        ended = true;
    });
    // tries until the program listens, however slowly it starts
    std::string got;
    testutil::pollUntil(
        [&] {
            const int c = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                writeFile(mDir / "go", "");
                char buf[256];
                ssize_t n;
                while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, n);
            }
            ::close(c);
            return !got.empty() || ended.load();
        },
        std::chrono::milliseconds(20));
    program.join();
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(got.rfind("PgmVer ZENTA 8 34 A", 0), 0u) << got;
}

// ---------------------------------------------------------------------------------------
// The console: piped input without a command file

TEST_F(Zenta, ConsoleRunPausesAfterCommandsAndAsksBeforeLeaving) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    // EXIT answered no, then a command and its pause, then EXIT, yes, and where to save
    const Outcome r = zenta("", "EXIT\nN\nCONFIGURE zenta.ini /AIRMU=0.05\n\nEXIT\nY\nkept\n");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(count(r.out, "Exit: are you sure?"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "Done.  Press ENTER to continue..."), 1u) << r.out;
    EXPECT_EQ(count(r.out, "MASTER MENU"), 3u) << r.out;
    EXPECT_TRUE(contains(r.out, "Save configuration in ($NULL if none): [zenta.ini]")) << r.out;
    EXPECT_EQ(iniValue(mDir / "kept.ini", "CONFIGURE", "AIRMU"), "0.05000");
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.02000");
}

// With /PL the master menu and a command's menu still wrote their cursor moves, screen clears
// and line erases: a plain console gets no escape character at all, the menus' text all the same.
TEST_F(Zenta, APlainConsoleGetsNoEscapeSequences) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    const std::string input = "SORT\nQ\n\nCONFIGURE\nQ\n\nEXIT\ny\n$NULL\n";
    struct Case {
        const char* args;
        bool plain;
    };
    for (const Case c : {Case{"/PL", true}, Case{"/pl /m", true}, Case{"", false}}) {
        const Outcome r = zenta(c.args, input);
        EXPECT_EQ(r.rc, 0) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "MASTER MENU")) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Input file 1")) << c.args << "\n" << r.out;
        const size_t esc = count(r.out, "\33");
        if (c.plain)
            EXPECT_EQ(esc, 0u) << c.args;
        else
            EXPECT_GT(esc, 0u) << "the menus of a console that is not plain";
    }
}

TEST_F(Zenta, ConsoleSaveQuestionTakesNullAndRepeatsOnARefusedOverwrite) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "keep.ini", iniWithAirmu("0.09000"));
    const std::string input = "CONFIGURE zenta.ini /AIRMU=0.05\n\nEXIT\nY\nkeep\nN\n$nUlL\n";
    const Outcome r = zenta("", input);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(count(r.out, "Save configuration in ($NULL if none):"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "File already exists. Overwrite?"), 1u) << r.out;
    EXPECT_EQ(readFile(mDir / "keep.ini"), iniWithAirmu("0.09000"));
    EXPECT_EQ(readFile(mDir / "zenta.ini"), iniWithAirmu("0.02000"));
}

TEST_F(Zenta, ConsoleTypingMistakeIsWarnedAndTheRunGoesOn) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    const Outcome r = zenta("/PL", "FROB\n\nCONFIGURE zenta.ini /AIRMU=0.05\n\nEXIT\nY\n\n");
    EXPECT_EQ(r.rc, 0) << r.out;
    // the warning's own line says why, the line and its caret follow
    EXPECT_TRUE(contains(lineWith(r.out, "TROV error: "), "Unrecognized command FROB")) << r.out;
    EXPECT_TRUE(contains(r.out, "Unrecognized command FROB\nFROB\n^")) << r.out;
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.05000");
}

TEST_F(Zenta, DiagnosticLogFollowsTheRun) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    writeFile(mDir / "job.tvk", "conf zenta.ini\n");
    const Outcome r = zenta("/NOPROMPT job");
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string log = readFile(mDir / "zenta_diagnostic_log.txt");
    const char* kOrder[] = {"Starting command loop",
                            "Socket connections updated",
                            "Command read: conf -> CONFIGURE",
                            "Command interpreted: CONFIGURE",
                            "Error test: CONFIGURE",
                            "Socket connections updated",
                            "IER =         -1\n Command read:  -> ",
                            "Exit: starting rundown",
                            "Done"};
    size_t at = 0;
    for (const char* e : kOrder) {
        const size_t p = log.find(e, at);
        ASSERT_NE(p, std::string::npos) << e << "\n" << log;
        at = p + 1;
    }
    EXPECT_TRUE(contains(log, " CMODE =  1 NOPROMPT =     1 BATCH =     1 IER =          0\n"))
        << log;
}

// ---------------------------------------------------------------------------------------
// HELP and SYSTEM from command files

TEST_F(Zenta, HelpShowsEveryShippedTopicFoundThroughTheSystemFolder) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    // every topic of the shipped index, typed in another case
    std::ifstream index(kHelpDir + "zenthelp._tp");
    std::string topic, file, job;
    int n = 0;
    while (std::getline(index, topic) && std::getline(index, file)) {
        std::string lower;
        for (char ch : topic)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        job += "HELP " + lower + "\n";
        ++n;
    }
    ASSERT_GE(n, 5);
    writeFile(mDir / "job.tvk", job);

    for (const char* var : {"ZENT_SYSTEM", "KUVO_SYSTEM"}) {
        unset("ZENT_SYSTEM");
        unset("KUVO_SYSTEM");
        // the folder's name without its closing "/" still names the folder
        set(var, std::string(ZENTA_SOURCE_DIR) + "/data/help");
        const Outcome r = zenta("/NOPROMPT job");
        EXPECT_EQ(r.rc, 0) << var << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "CONFIGURE -- ")) << r.out;
        EXPECT_TRUE(contains(r.out, "SYSTEM -- ")) << r.out;
        EXPECT_TRUE(contains(r.out, "EXIT, QUIT -- end the program")) << r.out;
    }
}

TEST_F(Zenta, HelpErrorsInCommandFiles) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    set("ZENT_SYSTEM", kHelpDir);
    struct Case {
        const char* line;
        const char* text;
    };
    const Case kCases[] = {
        {"HELP", "Missing HELP topic, $1 (in a command file HELP needs the topic after it"},
        {"HELP conf", "No help found for conf; the topic that begins so is CONFIGURE at line 1"},
        {"HELP sta",
         "No help found for sta; the topics that begin so are STARTING ZENTA, STATISTICS at "
         "line 1"},
        {"HELP /x", "Unrecognized qualifier"},
    };
    for (const Case& c : kCases) {
        writeFile(mDir / "job.tvk", std::string(c.line) + "\n");
        const Outcome r = zenta("/NOPROMPT job");
        EXPECT_EQ(r.rc, 2) << c.line << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.text)) << c.line << "\n" << r.out;
    }
    unset("ZENT_SYSTEM");
    writeFile(mDir / "job.tvk", "HELP configure\n");
    const Outcome r = zenta("/NOPROMPT job");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "Can't open help index: zenthelp._tp")) << r.out;
}

TEST_F(Zenta, SystemRunsTheRestOfTheLineThroughTheShell) {
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    set("ZENTA_TEST_WORD", "expanded");
    writeFile(mDir / "job.tvk",
              "SYSTEM echo one,two   three > words.txt\n"
              "SYSTEM \"printf '%s' 'a  /b,c' > quoted.txt\"\n"
              "SYSTEM echo 'ZENTA_TEST_WORD' > env.txt\n"
              "SYSTEM false\n"
              "SYSTEM\n");
    const Outcome r = zenta("job");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_EQ(readFile(mDir / "words.txt"), "one two three\n");
    EXPECT_EQ(readFile(mDir / "quoted.txt"), "a  /b,c");
    EXPECT_EQ(readFile(mDir / "env.txt"), "expanded\n");
    EXPECT_TRUE(contains(r.out,
                         "Can't interpret SYSTEM command: Missing SYSTEM command string, "
                         "$1 at line 5 in job.tvk"))
        << r.out;
}

// ---------------------------------------------------------------------------------------
// The generated run's detector (the demo itself is accepted in demo_accept_test)

TEST_F(Zenta, GeneratedDetectorConfigurationIsAccepted) {
    // the synthetic run's CONFIGURE file sets the detector the run was made with
    fs::copy_file(ZENTA_SOURCE_DIR "/data/zenta.ini", mDir / "zenta.ini");
    std::string cmds = readFile(ZENTA_BINARY_DIR "/demo/demo_configure.tvk");
    cmds += "CONFIGURE saved.ini /WRITE\nEXIT\n";
    writeFile(mDir / "cfg.tvk", cmds);
    set("ZENT_SYSTEM", kHelpDir);
    const Outcome r = zenta("/NOPROMPT cfg.tvk");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "CFCMD")) << r.out;
    const std::string ini = readFile(mDir / "saved.ini");
    for (const char* item : {"DETTYPE=3", "PIXPERCM=81.9200", "CM_TO_GRID=0.000", "BIAS=0",
                             "READNOISE=0.200", "FULLSCALE=1000000", "XMOSAIC=1"})
        EXPECT_TRUE(contains(ini, item)) << item << "\n" << ini;
}

// ---------------------------------------------------------------------------------------
// A person at a terminal (tmux)

TEST_F(Zenta, InteractiveSessionInATerminal) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
    const std::string child = "cd " + mDir.string() + " && env ZENT_SYSTEM=" + kHelpDir + " " +
                              kBinary + "; echo status=$? > " + (mDir / "status").string() +
                              "; sleep 600";
    TmuxSession term(mDir, child);
    ASSERT_TRUE(term.started());
    auto screen = [&] { return term.screen(); };
    auto waitFor = [&](const std::string& text) { return term.waitFor(text); };
    auto keys = [&](const std::string& k) { term.keys(k); };

    ASSERT_TRUE(waitFor("ZENTA>")) << screen();
    std::string s = screen();
    EXPECT_TRUE(contains(s, "ZENTA+ Integration Engine V8.34A")) << s;
    EXPECT_TRUE(contains(s, "MASTER MENU")) << s;
    EXPECT_TRUE(contains(s, "CONFIGURE       Set up parameters or save/restore a setup")) << s;

    // HELP alone: the index, a topic from it, back to the index, out without a pause
    keys("help");
    ASSERT_TRUE(waitFor("Help Topic Index")) << screen();
    EXPECT_TRUE(contains(screen(), "   1   CONFIGURE")) << screen();
    keys("1");
    ASSERT_TRUE(waitFor("CONFIGURE -- set up")) << screen();
    keys("s");
    ASSERT_TRUE(waitFor("Text to find:")) << screen();
    keys("/wri*");
    ASSERT_TRUE(waitFor(">  CONFIGURE /WRITE file")) << screen();
    // ENTER repeats the search from the line after the hit
    keys("");
    ASSERT_TRUE(waitFor("Text to find:  [/wri*]")) << screen();
    keys("");
    ASSERT_TRUE(waitFor(">  /WRITE file")) << screen();
    keys("q");
    ASSERT_TRUE(waitFor("Help Topic Index")) << screen();
    keys("q");
    ASSERT_TRUE(waitFor("MASTER MENU")) << screen();
    EXPECT_FALSE(contains(screen(), "Done.  Press ENTER")) << screen();

    // a typing mistake, then a command and its pause
    keys("frob");
    ASSERT_TRUE(waitFor("Unrecognized command")) << screen();
    keys("");
    ASSERT_TRUE(waitFor("MASTER MENU")) << screen();
    keys("conf zenta.ini /airmu=0.05");
    ASSERT_TRUE(waitFor("Done.  Press ENTER to continue...")) << screen();
    keys("");
    ASSERT_TRUE(waitFor("MASTER MENU")) << screen();

    keys("quit");
    ASSERT_TRUE(waitFor("Exit: are you sure?")) << screen();
    keys("n");
    ASSERT_TRUE(waitFor("MASTER MENU")) << screen();
    keys("exit");
    ASSERT_TRUE(waitFor("Exit: are you sure?")) << screen();
    keys("y");
    ASSERT_TRUE(waitFor("Save configuration in ($NULL if none): [zenta.ini]")) << screen();
    keys("");
    ASSERT_TRUE(waitFor("File already exists. Overwrite?")) << screen();
    keys("y");
    const std::string status = statusWhenWritten();
    term.kill();
    EXPECT_EQ(status, "status=0\n");
    EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.05000");
}

// Ctrl-C at the prompt, in a command's menu or at a question ended the program with "Run
// interrupted" although no run was going: it says where the program waited.
TEST_F(Zenta, CtrlCWhileTheProgramWaitsForItsUserSaysNoRunWasGoing) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* keys;   // typed at the prompt first, or nullptr
        const char* shown;  // on the screen before Ctrl-C
        const char* said;
    };
    const Case kCases[] = {
        {nullptr, "ZENTA>", "Interrupted (SIGINT) at the command prompt: no run was going."},
        {"integrate", "Command:", "Interrupted (SIGINT) in a menu: no run was going."},
        {"exit", "Exit: are you sure?", "Interrupted (SIGINT) at a question: no run was going."},
    };
    int n = 0;
    for (const Case& c : kCases) {
        writeFile(mDir / "zenta.ini", iniWithAirmu("0.02000"));
        fs::remove(mDir / "status");
        // a tmux server of its own: the one before may still be going away
        const fs::path serverDir = mDir / ("tmux" + std::to_string(++n));
        fs::create_directories(serverDir);
        const std::string child = "cd " + mDir.string() + " && env ZENT_SYSTEM=" + kHelpDir + " " +
                                  kBinary + " 2> err.txt; echo status=$? > " +
                                  (mDir / "status").string() + "; sleep 600";
        TmuxSession term(serverDir, child);
        ASSERT_TRUE(term.started());
        ASSERT_TRUE(term.waitFor("ZENTA>")) << term.screen();
        if (c.keys) term.keys(c.keys);
        ASSERT_TRUE(term.waitFor(c.shown)) << term.screen();
        term.press("C-c");
        const std::string status = statusWhenWritten();
        term.kill();
        EXPECT_EQ(status, "status=130\n") << c.said;
        const std::string err = readFile(mDir / "err.txt");
        EXPECT_TRUE(contains(err, c.said)) << err;
        EXPECT_FALSE(contains(err, "Run interrupted")) << err;
        EXPECT_EQ(iniValue(mDir / "zenta.ini", "CONFIGURE", "AIRMU"), "0.02000");
    }
}

}  // namespace
