// Mutants of every reader of outside input, read by the reader's own entry point: frames (of
// each layout, the legacy one included), active-pixel masks, parameter files, each reflection-file
// form, the strong-spot store, the configuration file and command files. The valid files are made
// here by the generator and the project's writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "commands/filtcmd.h"
#include "commands/globcmd.h"
#include "commands/intcmd.h"
#include "commands/sortcmd.h"
#include "commands/statcmd.h"
#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "crystal/samp_lib.h"
#include "crystal/symm_lib.h"
#include "framebg/frq_lib.h"
#include "geometry/sang_lib.h"
#include "refine/glob_ls.h"
#include "refine/mafile.h"
#include "reflections/rf_lib.h"
#include "reflections/stat_lib.h"
#include "shell/cmdstep.h"
#include "shell/ini_lib.h"
#include "shell/trovlib.h"
#include "shell/zentaent.h"
#include "shell/zentpool.h"
#include "tests/fuzz/fuzz_harness.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/fuzz/fuzz_session.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_gen.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;
using fuzz::Input;
using fuzz::Target;

namespace {

void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int, int,
                int) {}
void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

// Reads every record of a reflection file; 0 at its end.
int readReflections(const std::string& name) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    if (!fp) return 1;
    RfReflection r;
    int rc = 0;
    try {
        while ((rc = rfReadLine(fp, &r)) == 0) {
        }
    } catch (...) {
        rfClose(fp);
        throw;
    }
    rfClose(fp);
    return rc == -1 ? 0 : rc;
}

class Readers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("fuzz_readers", &sOld);
        setenv("ZENT_DIAG_DIR", (sDir.string() + "/").c_str(), 1);
        xrayc::fraLibOpen();
        symmInit();
        zentPoolInit();
        zentaSetHandler("SORT", sortCmd);
        zentaSetHandler("STATISTICS", statCmd);
        zentaSetHandler("FILTER", filtCmd);
        statSetClientSenders(quietHisto, quietCover);
        listSetHidden(true);
        fs::create_directories("base");
        fs::current_path("base");

        GenOptions opt;
        opt.name = "tiny";
        opt.frames = 2;
        opt.noise = false;
        const GenPlan plan = genRun(opt);
        for (int i = 0; i < opt.frames; ++i) fs::remove(genFrameName(opt, i));
        // a frame a little larger than a spot (the header and its layout are what a reader
        // meets first), with counts beyond one and two bytes for the overflow tables
        {
            xrayc::XCFrame<unsigned int> frame("Fuzz", 64, 64);
            for (int p = 0; p < 64 * 64; ++p)
                frame(p) = static_cast<unsigned int>(20 + p % 7 + (p % 97 == 0 ? 400 : 0) +
                                                     (p % 701 == 0 ? 70000 : 0));
            const float angles[4] = {10.0f, 5.0f, 0.0f, 0.0f};
            frame.header().put(xrayc::hdrANGLES, angles, 4);
            frame.syncHeader();
            xrayc::XCFile f = xrayc::fraOpen("frame.qfrm", "", "wb");
            frame.write(f, xrayc::KUVOI);
            xrayc::fraClose(f);
            // and in the current layout, one-byte pixels with both overflow tables
            f = xrayc::fraOpen("frame100.qfrm", "", "wb");
            frame.write(f, xrayc::VALLOR);
            xrayc::fraClose(f);
        }

        // a legacy frame, whose layout takes no fewer than 512 rows and columns and overflow
        // values of 16 bits, with entries in its table
        {
            xrayc::XCFrame<unsigned int> frame("Fuzz", 512, 512);
            for (int p = 0; p < 512 * 512; ++p)
                frame(p) = static_cast<unsigned int>(20 + p % 7 + (p % 997 == 0 ? 400 : 0) +
                                                     (p % 4099 == 0 ? 30000 : 0));
            frame.syncHeader();
            xrayc::XCFile f = xrayc::fraOpen("legacy.qfrm", "", "wb");
            frame.write(f, xrayc::QEVRAN);
            xrayc::fraClose(f);
        }

        // a frame large enough to be read and decoded in slices on the pool, of one-byte
        // pixels with entries in every table
        {
            const int side = 1024;
            xrayc::XCFrame<unsigned int> frame("Fuzz", side, side);
            for (int p = 0; p < side * side; ++p)
                frame(p) = static_cast<unsigned int>(20 + p % 7 + (p % 997 == 0 ? 400 : 0) +
                                                     (p % 7001 == 0 ? 70000 : 0));
            frame.syncHeader();
            xrayc::XCFile f = xrayc::fraOpen("large.qfrm", "", "wb");
            frame.write(f, xrayc::VALLOR);
            xrayc::fraClose(f);
        }

        // an active-pixel mask as a run writes it: a frame of bytes, 127 where active
        const int n = 64;
        xrayc::XCFrame<unsigned char> mask("Active Pixel Mask", n, n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                mask(x + y * n) = x > 8 && y > 8 && x < n - 8 && y < n - 8 ? 127 : 0;
        xrayc::XCFile f = xrayc::fraOpen("mask._am", "", "wb");
        mask.write(f, xrayc::KUVOI);
        xrayc::fraClose(f);

        fs::rename(genKrpName(opt), "params.krp");
        const std::string truth = genTruthReflName(opt);
        fuzz::copyReflections(truth, "long.raw", 12, false);
        fuzz::copyReflections(truth, "short.hkl", 12, true);
        fuzz::copyReflections(truth, "binary._rb", 12, false);
        fuzz::copyReflections(truth, "modulated.ram", 12, false);
        fs::remove(truth);
        fuzz::writeAll("xml.y",
                       "<?xml version=\"1.0\"?>\n"
                       "<REFLECTION NR=\"1\">\n"
                       "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
                       "<IMAGE NAME=\"tiny_01_0002.qfrm\"/>\n"
                       "<CORRECTIONS LP=\"0.75\"/>\n"
                       "<INTENSITY I=\"123.5\" SIGMA=\"4.25\"/>\n"
                       "<IMPACT ROT=\"-12.5\" X=\"3\" Y=\"4\"/>\n"
                       "</REFLECTION>\n");
        fuzz::writeStore("store._ma", plan, "params.krp", 12);

        iniWrite("zenta.ini", "");
        // a command file: the generator's detector lines, a sort and its statistics
        std::string cmd = fuzz::readAll(genConfigureName(opt));
        fs::remove(genConfigureName(opt));
        cmd +=
            "SORT long.raw $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=sorted.raw\n"
            "STATISTICS sorted.raw /LISTFILE=stat._ls /ORIENTATION=params.krp\nEXIT\n";
        fuzz::writeAll("job.tvk", cmd);
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename() == "truth.txt" || e.path().extension() == ".txt")
                fs::remove(e.path());
        fs::current_path("..");
        listSetHidden(false);
    }
    static void TearDownTestSuite() {
        listClose();
        xrayc::fraLibClose();
        leaveTempDir(sOld, sDir);
    }

    static Target target(const std::string& name, std::vector<Input> files,
                         std::set<std::string> families, std::function<int()> run) {
        Target t;
        t.name = name;
        t.baseDir = sDir / "base";
        t.files = std::move(files);
        t.families = std::move(families);
        t.run = std::move(run);
        return t;
    }

    // The configuration file read as the program reads it at start-up; a value its argument
    // refuses is that argument's error.
    static Target configurationTarget(const std::string& name) {
        Target t = target(name, {{"zenta.ini", false}}, {"INI", "CMDPOOL"}, [] {
            iniRead("zenta.ini", "");
            return 0;
        });
        t.refusalNamesFile = true;
        return t;
    }

    // job.tvk run as a batch run runs a command file: a script runs on whatever its commands
    // meet, its steps turn failures into statuses, and files are judged by the commands' own
    // targets; a line refused, by the command reader or by its command, fails the script.
    static Target scriptTarget(const std::string& name, int seconds) {
        Target t = target(name, {{"job.tvk", false}}, {}, [] {
            zentaRun().m_bNoPrompt = true;
            zentaRun().m_bBatchMode = true;
            listSetNoPrompt(true);
            listSetPlain(true);
            trovSetPrompt("");
            trovPushInternal("@job.tvk");
            int status = 0;
            for (int i = 0; i < 100 && zentaProcessCommand(&status); ++i) {
            }
            return zentaAnyCommandFailed() ? 2 : 0;
        });
        t.freshProcess = true;  // a failed line is remembered for the rest of the process
        t.namesWhatItKeeps = false;
        t.context = {"long.raw", "params.krp"};
        t.seconds = seconds;
        return t;
    }

    static fs::path sOld, sDir;
};

fs::path Readers::sOld, Readers::sDir;

TEST_F(Readers, TheHarnessTellsEachWayAMutantFails) {
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* want;  // in the verdict; "" for a pass
        const char* mustFail = "";
        bool namesFile = false;  // every refusal must name the damaged file
    };
    const Case kCases[] = {
        {"read", [] { return 0; }, ""},
        {"refused",
         [] {
             throw xrayc::XCErr(1, 2, "bad record", "RF");
             return 0;
         },
         ""},
        {"failed status", [] { return 2; }, ""},
        {"hang",
         [] {
             for (;;) pause();
             return 0;
         },
         "hang: still running after 1 s"},
        {"crash",
         [] {
             std::abort();
             return 0;
         },
         "crash: signal Aborted"},
        {"foreign family",
         [] {
             throw xrayc::XCErr(1, 2, "x", "MTH");
             return 0;
         },
         "refused with an error of another family: [MTH]"},
        {"std::exception",
         [] {
             throw std::runtime_error("odd");
             return 0;
         },
         "a std::exception escaped: odd"},
        {"changed by a failing run",
         [] {
             fuzz::writeAll("long.raw", "x");
             return 2;
         },
         "long.raw changed by a failing run"},
        {"written by a run that ends well, and refused by its reader",
         [] {
             fuzz::writeAll("long.raw", "x");
             return 0;
         },
         "long.raw was written, but its own reader refuses it"},
        {"a working file left behind",
         [] {
             fuzz::writeAll("unsorted12.raw", "");
             return 2;
         },
         "unsorted12.raw left behind"},
        {"a temporary left behind by a run that ends well",
         [] {
             fuzz::writeAll("zentaTemp7.tmp", "");
             return 0;
         },
         "zentaTemp7.tmp left behind"},
        {"accepted what it must refuse", [] { return 0; }, "accepted a NUL byte", "a NUL byte"},
        {"refused what it must refuse", [] { return 2; }, "", "a NUL byte"},
        {"refused by an error that does not name the damaged file",
         [] {
             throw xrayc::XCErr(1, 2, "bad record", "RF");
             return 0;
         },
         "refused with an error that does not name long.raw", "", true},
        {"refused by an error that names the damaged file",
         [] {
             throw xrayc::XCErr(1, 2, "bad record in long.raw, line 3", "RF");
             return 0;
         },
         "", "", true},
        {"a file a failing run keeps, named nowhere",
         [] {
             fuzz::writeAll("long_partial.raw", "");
             return 2;
         },
         "long_partial.raw left by a failing run that does not name it"},
        {"a file a failing run keeps, named by its error",
         [] {
             fuzz::writeAll("long_partial.raw", "");
             throw xrayc::XCErr(1, 2, "bad record; records so far kept in long_partial.raw", "RF");
             return 0;
         },
         ""},
        {"a working file of the correlation filter left behind",
         [] {
             fuzz::writeAll("corrfilt7.raw", "");
             return 2;
         },
         "corrfilt7.raw left behind"},
        {"a result with a mode no new file gets",
         [] {
             fuzz::writeAll("result.txt", "");
             ::chmod("result.txt", 0777);  // executable: no umask gives a new file that
             return 0;
         },
         "result.txt was written as a file of mode 0777 in place of no file"},
    };
    for (const Case& c : kCases) {
        Target t = target("self", {{"long.raw", false}}, {"RF"}, c.run);
        // a mutant that hangs is given a second, the others what every target is given
        if (std::string(c.what) == "hang") t.seconds = 1;
        fuzz::Mutant m = fuzz::mutate(fuzz::readAll(t.baseDir / "long.raw"), 1, false);
        m.file = "long.raw";
        m.mustFail = c.mustFail;
        t.refusalNamesFile = c.namesFile;
        size_t next = 0;
        int refused = 0;
        const auto verdicts = fuzz::runBatch(t, sDir, {m}, 0, 1, &next, &refused);
        EXPECT_EQ(next, 1u) << c.what;
        if (!*c.want) {
            EXPECT_TRUE(verdicts.empty()) << c.what << ": " << verdicts.front().why;
            continue;
        }
        ASSERT_EQ(verdicts.size(), 1u) << c.what;
        EXPECT_NE(verdicts[0].why.find(c.want), std::string::npos)
            << c.what << ": " << verdicts[0].why;
    }
}

// The verdict on a run of the program on an odd command line or file: each way a run can end
// wrong is told, and a run that ends as it must passes.
TEST_F(Readers, TheProgramVerdictTellsEachWayARunFails) {
    using Outcome = fuzz::ProgramCase::Outcome;
    const auto exited = [](int rc) { return rc << 8; };  // as waitpid gives an exit status
    struct Case {
        const char* what;
        Outcome outcome;
        int status;
        bool hung;
        const char* output;
        const char* want;  // in the verdict; "" for a pass
    };
    const Case kCases[] = {
        {"runs", Outcome::Runs, exited(0), false, "", ""},
        {"hangs", Outcome::Runs, exited(0), true, "", "hang: still running after 60 s"},
        {"killed", Outcome::Ends, SIGQUIT, false, "", "ended killed by"},
        {"a sanitizer report", Outcome::Refused, exited(1), false,
         "fed.krp\nx.cpp:3:7: runtime error: signed integer overflow\n", "a sanitizer report"},
        {"fails where it must run", Outcome::Runs, exited(2), false, "", "not 0"},
        {"refused naming the file", Outcome::Refused, exited(2), false,
         "Line 1 of fed.krp too long\n", ""},
        {"refused without naming the file", Outcome::Refused, exited(2), false, "Line 1 too long\n",
         "no line names fed.krp"},
        {"ends refusing without naming the file", Outcome::Ends, exited(2), false, "failed\n",
         "no line names fed.krp"},
        {"ends well", Outcome::Ends, exited(0), false, "", ""},
        {"a status beyond a failed command's", Outcome::Ends, exited(3), false, "fed.krp\n",
         "exit status 3"},
    };
    const fs::path dir = sDir / "verdict";
    fs::create_directories(dir);
    for (const Case& c : kCases) {
        fuzz::ProgramCase p;
        p.outcome = c.outcome;
        p.named = "fed.krp";
        const std::string why = fuzz::programVerdict(p, dir, c.status, c.hung, 60, c.output);
        if (!*c.want)
            EXPECT_EQ(why, "") << c.what;
        else
            EXPECT_NE(why.find(c.want), std::string::npos) << c.what << ": " << why;
    }
    // the marks a run must leave or must not, what it must not say and what it must say
    fuzz::ProgramCase p;
    p.outcome = Outcome::Refused;
    p.named = "fed.hkl";
    p.made = {"ran"};
    p.absent = {"first"};
    p.notSaid = {"No such file or directory"};
    p.saysAny = {"FIFO"};
    fuzz::writeAll(dir / "first", "");
    const std::string why = fuzz::programVerdict(p, dir, exited(2), false, 60,
                                                 "Can't open fed.hkl: No such file or directory\n");
    for (const char* want : {"ran was not made", "first was made", "says \"No such file",
                             "no line naming fed.hkl says what it is"})
        EXPECT_NE(why.find(want), std::string::npos) << want << ": " << why;
    EXPECT_EQ(fuzz::programVerdict(p, dir, exited(2), false, 60, "Can't read fed.hkl: a FIFO\n")
                  .find("says what it is"),
              std::string::npos);
    fs::remove_all(dir);
}

std::vector<std::string> half(std::vector<std::string> v) {
    v.resize(v.size() / 2);
    return v;
}

TEST_F(Readers, Frames) {
    Target t = target("frame", {{"frame.qfrm", true}}, {"FRA", "HDR", "FRQ"}, [] {
        xrayc::XCFrame<unsigned int> frame;
        const int rc = frqReadFrame("frame.qfrm", "", 0.0, &frame, true, false);
        return rc != 0 ? rc : frqReadFrame("frame100.qfrm", "", 0.0, &frame, true, false);
    });
    t.context = {"frame100"};
    // headers whose blocks, sizes and counts disagree with the file, in both native layouts, and
    // FORMAT 86 records that are not those of the marker pixels
    t.layoutFiles = {"frame.qfrm", "frame100.qfrm"};
    t.layoutCount = 60;
    const auto base = [](const std::string& name) { return fuzz::readAll(sDir / "base" / name); };
    const auto blocks = [&base](const std::string& name, const char* v) {
        return fuzz::withItem(base(name), "HDRBLKS:", v);
    };
    const std::vector<fuzz::Case> kCases = {
        {"HDRBLKS 5 of the 15 blocks held",
         {{"frame100.qfrm", blocks("frame100.qfrm", "5")}},
         "HDRBLKS 5",
         "frame100.qfrm"},
        {"HDRBLKS 5 of the 15 blocks held, format 86",
         {{"frame.qfrm", blocks("frame.qfrm", "5")}},
         "HDRBLKS 5",
         "frame.qfrm"},
        {"HDRBLKS 16 of the 15 blocks held, format 86",
         {{"frame.qfrm", blocks("frame.qfrm", "16")}},
         "HDRBLKS 16",
         "frame.qfrm"},
        {"a block after the tables",
         {{"frame100.qfrm", base("frame100.qfrm") + std::string(512, '\0')}},
         "a block after the tables",
         "frame100.qfrm"},
        // the pixels whose records are missing were read as the marker
        {"half of the overflow records kept, format 86",
         {{"frame.qfrm",
           fuzz::withRecords(base("frame.qfrm"), half(fuzz::recordsOf(base("frame.qfrm"))))}},
         "fewer overflow records than marker pixels",
         "frame.qfrm"},
    };
    fuzz::runTarget(t, sDir, 300, {}, kCases);
}

// Legacy frames whose mailbox, overflow table and length disagree. Cases that were read with
// every pixel shifted or with bytes to spare: a count of 0 over a table of 4 entries, and 512
// bytes appended.
TEST_F(Readers, LegacyFrames) {
    Target t = target("legacy", {{"legacy.qfrm", true}}, {"FRA", "HDR", "FRQ", "QEV"}, [] {
        xrayc::XCFrame<unsigned int> frame;
        return frqReadFrame("legacy.qfrm", "", 0.0, &frame, true, false);
    });
    t.layoutFiles = {"legacy.qfrm"};
    t.layoutCount = 30;
    const std::string legacy = fuzz::readAll(sDir / "base" / "legacy.qfrm");
    ASSERT_TRUE(fuzz::isLegacyFrame(legacy));
    const int n = fuzz::legacyWord(legacy, fuzz::LegacyWord::Count);
    const size_t table = 1024 + static_cast<size_t>((n + 3) / 4 * 4) * 6;
    const std::string uncounted = fuzz::withLegacyWord(legacy, fuzz::LegacyWord::Count, 0);
    const std::vector<fuzz::Case> kCases = {
        {"a count of 0 over a table of 4 entries",
         {{"legacy.qfrm", uncounted.substr(0, 1024 + 24) + legacy.substr(table)}},
         "a count of 0 over a table of 4 entries",
         "legacy.qfrm"},
        {"512 bytes appended",
         {{"legacy.qfrm", legacy + std::string(512, '\0')}},
         "512 bytes appended",
         "legacy.qfrm"},
    };
    fuzz::runTarget(t, sDir, 40, {}, kCases);
}

TEST_F(Readers, LargeFramesReadOnThePool) {
    const Target t = target("pooled", {{"large.qfrm", true}}, {"FRA", "HDR", "FRQ"}, [] {
        // the child of the fork starts without a pool: three threads read the slices
        if (xrayc::thrGetComputingThreads() < 3 &&
            !xrayc::thrCreateGlobalThreadPool(2, false, false))
            return 1;
        xrayc::XCFrame<unsigned int> frame;
        return frqReadFrame("large.qfrm", "", 0.0, &frame, true, false);
    });
    fuzz::runTarget(t, sDir, 150);  // a megabyte each: fewer than for small files
}

TEST_F(Readers, ActivePixelMasks) {
    const Target t = target("mask", {{"mask._am", true}}, {"FRA", "HDR"}, [] {
        xrayc::XCFrame<unsigned char> mask;
        xrayc::XCFile f = xrayc::fraOpen("mask._am", "", "rb");
        mask.read(f, false);
        xrayc::fraClose(f);
        return 0;
    });
    fuzz::runTarget(t, sDir, 200);
}

TEST_F(Readers, ParameterFiles) {
    Target t = target("krp", {{"params.krp", false}}, {"KRP"}, [] {
        KRP k;
        k.read("params.krp", "", nullptr, 0.0);
        return 0;
    });
    t.refusalNamesFile = true;
    // mutants that failed once: a sample map number of 2147483648 (two places)
    const std::vector<uint64_t> kRegressions = {235884109591759ull, 93358853307463ull};
    // a value of ORT3 cut by NUL bytes, whose first part alone is a number
    std::string ort3 = fuzz::readAll(t.baseDir / "params.krp");
    const size_t at = ort3.find("6.8190977e-02");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        ort3.replace(at, 13,
                     std::string("6.819170\0\0\0\0"
                                 "7e-02",
                                 17));
    const std::vector<fuzz::Case> kCases = {{"ORT3 6.819170<NUL><NUL><NUL><NUL>7e-02",
                                             {{"params.krp", ort3}},
                                             "a NUL byte inside ORT3",
                                             "params.krp"}};
    fuzz::runTarget(t, sDir, 400, kRegressions, kCases);
}

TEST_F(Readers, ReflectionFiles) {
    struct Form {
        const char* file;
        bool binary;
        std::vector<uint64_t> regressions;
    };
    const Form kForms[] = {{"long.raw", false, {}},
                           // mutants that failed once: a first record whose first index is no
                           // number ("1e308", "1e", "-inf", a quote or a parenthesis)
                           {"short.hkl",
                            false,
                            {38955431086593ull, 166080863571840ull, 102204901330115ull,
                             219863577262535ull, 22306110014200ull}},
                           {"binary._rb", true, {}},
                           {"modulated.ram", false, {}},
                           // a mutant that failed once: a NUL byte inside a line, taken
                           {"xml.y", false, {13713435360348ull}}};
    for (const Form& f : kForms) {
        const std::string file = f.file;
        const Target t =
            target(std::string("refl-") + fs::path(file).extension().string().substr(1),
                   {{file, f.binary}}, {"RF"}, [file] { return readReflections(file); });
        fuzz::runTarget(t, sDir, 200, f.regressions);
    }
}

// A satellite record written to each form: a form without satellite columns refuses it, naming
// the record; every other form reads it back whole.
TEST_F(Readers, SatellitesWrittenToEveryForm) {
    struct Form {
        const char* file;
        bool shortForm;
        bool holdsSatellites;
    };
    const Form kForms[] = {{"sat.raw", false, false},
                           {"sat.hkl", true, false},
                           {"sat._rb", false, false},
                           {"sat.ram", false, true},
                           {"sat.y", false, false}};
    std::vector<RfReflection> recs;
    ASSERT_EQ(fuzz::readRecords((sDir / "base" / "modulated.ram").string(), &recs), "");
    ASSERT_GE(recs.size(), 2u);
    recs[1].iHKLs.set(0, -2, 0, 1, -1, 0);
    for (const Form& f : kForms) {
        const std::string name = (sDir / f.file).string();
        int ier = 0;
        std::string refused;
        try {
            RfFile* fp = rfOpen(name, "", "w", &ier, f.shortForm);
            if (fp == nullptr) {
                refused = "not opened";
            } else {
                try {
                    for (const RfReflection& r : recs) rfWrite(fp, r, 0);
                } catch (...) {
                    delete fp;  // dropped unclosed: the target is not made
                    throw;
                }
                EXPECT_EQ(rfClose(fp), 0) << f.file;
            }
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.getFacility(), "RF") << f.file << ": " << e.what();
            refused = e.what();
        }
        if (!refused.empty()) {
            EXPECT_FALSE(f.holdsSatellites) << f.file << " refused: " << refused;
            EXPECT_FALSE(fs::exists(name)) << f.file << " made by a refused write";
            continue;
        }
        std::vector<RfReflection> back;
        ASSERT_EQ(fuzz::readRecords(name, &back), "") << f.file;
        ASSERT_EQ(back.size(), recs.size()) << f.file;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(back[1].iHKLs.m_indices[i], recs[1].iHKLs.m_indices[i])
                << f.file << ": index " << i + 1 << " of the satellite written back";
        fs::remove(name);
    }
}

TEST_F(Readers, StrongSpotStore) {
    const Target t = target("store", {{"store._ma", true}}, {"MA"}, [] {
        MaFile m;
        m.reopen("store._ma", "", 3.0);
        double pix = 0, grid = 0;
        bool mul = false, want = false;
        int map[8];
        m.getDetPar(&pix, &grid, &mul, &want, map);
        MaRecord rec;
        while (m.getRefl(&rec) == 0) {
        }
        return m.close();
    });
    fuzz::runTarget(t, sDir, 300);
}

TEST_F(Readers, ConfigurationFiles) {
    Target t = configurationTarget("ini");
    // a mutant that failed once: a NUL byte inside a line, taken
    fuzz::runTarget(t, sDir, 300, {112934236465776ull});
}

// ---------------------------------------------------------------------------------------
// Integer items beyond 32 bits, in the configuration file and in command files

// Whether the pool holds an integer item under the command and the argument (a serial of the
// configuration file when bySerial, else a typed command word and qualifier).
bool isIntegerItem(const std::string& cmd, const std::string& arg, bool bySerial) {
    const CmdArgument* a = nullptr;
    if (!bySerial) {
        a = zentPoolFindArg(cmd, arg, true);
    } else {
        for (const auto& c : zentPool()) {
            if (c->m_serial.empty() || xrayc::strCompare(c->m_serial, cmd, true) != 0) continue;
            for (const auto& [serial, x] : c->m_ser)
                if (xrayc::strCompare(serial, arg, true) == 0) a = x;
        }
    }
    if (a == nullptr || a->m_item == nullptr) return false;
    const CmdItemType type = a->m_item->getType();
    return type == cmdInt || type == cmdIntSet;
}

// A text of an integer beyond 32 bits for an item whose value was v: most forms wrap back onto
// v in 32 bits, so that a reader that wraps takes them without a word.
std::string beyond32Bits(long long v, fuzz::Rng& r) {
    const long long k = 1LL << 32;
    switch (r.below(8)) {
        case 0:
            return std::to_string(v + k);
        case 1:
            return std::to_string(v - k);
        case 2:
            return std::to_string(v + 3 * k);
        case 3: {
            char b[32];
            std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v + k));
            return b;
        }
        case 4:
            return std::to_string(v + k) + ".0";
        case 5:
            return "99999999999";
        case 6:
            return "-99999999999";
        default:
            return "123456789012345678901234567890";
    }
}

// The spans [from, to) of the values of integer items in a configuration file, and the
// items as "SECTION NAME".
std::vector<std::tuple<size_t, size_t, std::string>> iniIntegerValues(const std::string& b) {
    std::vector<std::tuple<size_t, size_t, std::string>> v;
    std::string section;
    for (const auto& [from, to] : fuzz::lineSpans(b)) {
        const std::string line = b.substr(from, to - from);
        std::string s, name, value;
        if (iniIsSection(line, &s)) section = s;
        if (!iniIsItem(line, &name, &value) || !isIntegerItem(section, name, true)) continue;
        const size_t at = from + line.find(value, line.find('='));
        v.emplace_back(at, at + value.size(), section + " " + name);
    }
    return v;
}

// The spans of the values of integer qualifiers typed in a command file ("/NAME=value",
// lines continued by a final '&' belonging to the command of their first line), and the
// qualifiers as "COMMAND /NAME".
std::vector<std::tuple<size_t, size_t, std::string>> typedIntegerValues(const std::string& b) {
    std::vector<std::tuple<size_t, size_t, std::string>> v;
    std::string cmd;
    bool continued = false;
    for (const auto& [from, to] : fuzz::lineSpans(b)) {
        const std::string line = b.substr(from, to - from);
        if (!continued) {
            const size_t w = line.find_first_not_of(" \t");
            cmd = w == std::string::npos ? "" : line.substr(w, line.find_first_of(" \t", w) - w);
        }
        const size_t last = line.find_last_not_of(" \t");
        continued = last != std::string::npos && line[last] == '&';
        for (size_t q = line.find('/'); q != std::string::npos; q = line.find('/', q + 1)) {
            const size_t eq = line.find('=', q);
            if (eq == std::string::npos) break;
            const std::string name = line.substr(q, eq - q);
            if (name.find_first_of(" \t&/", 1) != std::string::npos) continue;
            const size_t end = std::min(line.find_first_of(" \t&", eq), line.size());
            const std::string value = line.substr(eq + 1, end - eq - 1);
            const size_t digits = value.find_first_not_of('-') == 1 ? 1 : 0;
            if (value.size() <= digits ||
                value.find_first_not_of("0123456789", digits) != std::string::npos ||
                !isIntegerItem(cmd, name, false))
                continue;
            v.emplace_back(from + eq + 1, from + end, cmd + " " + name);
        }
    }
    return v;
}

// The value of one integer item of base, drawn by the seed, written beyond 32 bits: the
// reader must refuse it, naming the file.
fuzz::Mutant wideInteger(uint64_t seed, const std::string& file, const std::string& base,
                         bool ini) {
    fuzz::Rng r(seed);
    fuzz::Mutant m;
    m.seed = seed;
    m.kind = fuzz::Kind::Number;
    m.file = file;
    const auto items = ini ? iniIntegerValues(base) : typedIntegerValues(base);
    if (items.empty()) {
        ADD_FAILURE() << file << " has no integer item";
        m.bytes = base;
        return m;
    }
    const auto& [from, to, item] = items[r.below(items.size())];
    const std::string was = base.substr(from, to - from);
    const std::string with = beyond32Bits(std::strtoll(was.c_str(), nullptr, 10), r);
    m.bytes = base;
    m.bytes.replace(from, to - from, with);
    m.note = item + " \"" + was + "\" -> \"" + with + "\"";
    m.mustFail = item + "=" + with + ", beyond 32 bits, in " + file;
    m.named = file;
    return m;
}

// base with the line "name=..." of the section replaced by "name=value" (added when missing).
std::string withIniItem(const std::string& base, const std::string& section,
                        const std::string& name, const std::string& value) {
    const size_t at = base.find("[" + section + "]\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no section " << section;
        return base;
    }
    const size_t end = base.find("\n\n", at);
    const size_t item = base.find("\n" + name + "=", at);
    if (item == std::string::npos || item > end)
        return base.substr(0, at) + "[" + section + "]\n" + name + "=" + value + "\n" +
               base.substr(at + section.size() + 3);
    const size_t eol = base.find('\n', item + 1);
    return base.substr(0, item + 1) + name + "=" + value + base.substr(eol);
}

TEST_F(Readers, ConfigurationIntegersBeyond32Bits) {
    Target t = configurationTarget("ini-wide");
    t.make = [](uint64_t seed, const std::map<std::string, std::string>& bases) {
        return wideInteger(seed, "zenta.ini", bases.at("zenta.ini"), true);
    };
    // read and saved back wrapped once: 1215752191 and 1
    const std::string base = fuzz::readAll(sDir / "base" / "zenta.ini");
    const std::vector<fuzz::Case> kCases = {
        {"GLOBAL SEED=99999999999",
         {{"zenta.ini", withIniItem(base, "GLOBAL", "SEED", "99999999999")}},
         "SEED=99999999999",
         "zenta.ini"},
        {"GLOBAL CYCLIM=4294967297",
         {{"zenta.ini", withIniItem(base, "GLOBAL", "CYCLIM", "4294967297")}},
         "CYCLIM=4294967297",
         "zenta.ini"},
        {"INTEGRATE CYCLIM=4294967297",
         {{"zenta.ini", withIniItem(base, "INTEGRATE", "CYCLIM", "4294967297")}},
         "CYCLIM=4294967297",
         "zenta.ini"},
    };
    fuzz::runTarget(t, sDir, 20, {}, kCases);
}

TEST_F(Readers, CommandIntegersBeyond32Bits) {
    Target t = scriptTarget("cmdfile-wide", 30);
    t.make = [](uint64_t seed, const std::map<std::string, std::string>& bases) {
        return wideInteger(seed, "job.tvk", bases.at("job.tvk"), false);
    };
    // 2^32 + 1 taken as 1 once
    std::string job = fuzz::readAll(sDir / "base" / "job.tvk");
    const size_t at = job.find("/YMOSAIC=1\n");
    ASSERT_NE(at, std::string::npos);
    job.replace(at, 11, "/YMOSAIC=4294967297\n");
    const std::vector<fuzz::Case> kCases = {
        {"CONFIGURE /YMOSAIC=4294967297", {{"job.tvk", job}}, "/YMOSAIC=4294967297", ""},
    };
    fuzz::runTarget(t, sDir, 8, {}, kCases);
}

TEST_F(Readers, CommandFiles) {
    Target t = scriptTarget("cmdfile", 60);
    // a mutant that failed once: NUL bytes inside the first line, taken
    fuzz::runTarget(t, sDir, 100, {189031627542754ull});
}

// Command files and configurations damaged as text: a line longer than its reader takes, a last
// command continued past the end, a file that calls itself or is called back. Each must be
// refused; the first mutants of each kind are the fixed cases, the seeds add more of them.
namespace textdamage {

// The line of text at which the seed damages it, as an offset after a line feed. Never a line a
// '&' continues: a line put there would be the arguments of the command before it, refused for
// them and not for the damage meant.
size_t lineStart(const std::string& text, fuzz::Rng& r) {
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '&')) starts.push_back(i + 1);
    return starts[r.below(starts.size())];
}

fuzz::Mutant commandFile(uint64_t seed, const std::map<std::string, std::string>& bases) {
    fuzz::Rng r(seed);
    fuzz::Mutant m;
    m.seed = seed;
    m.kind = fuzz::Kind::Case;
    m.file = "job.tvk";
    std::string text = bases.at("job.tvk");
    const size_t at = lineStart(text, r);
    switch (r.below(4)) {
        case 0:  // a line past the reader's 8191 characters, its end the part that matters
            text.insert(at, "SYSTEM" + std::string(8186 + r.below(500), ' ') + "touch never\n");
            m.mustFail = "a line longer than 8191 characters";
            m.says = "line longer than 8191 characters";
            break;
        case 1:  // the last command continued past the end
            text.resize(at);
            text += "SORT long.raw &" + std::string(r.below(2) ? "\n" : "");
            m.mustFail = "a last command continued past the end";
            m.says = "Command continued with '&' past the end";
            break;
        case 2:
            text.insert(at, "@job\n");
            m.mustFail = "a file that calls itself";
            m.says = "Command file calls itself";
            break;
        default:
            text.insert(at, "@other\n");
            m.more = {{"other.tvk", "SYSTEM echo x >> count\n@job\n"}};
            m.mustFail = "files that call each other";
            m.says = "Command file calls itself";
            break;
    }
    m.named = "job.tvk";
    m.note = m.mustFail;
    m.bytes = text;
    return m;
}

fuzz::Mutant configuration(uint64_t seed, const std::map<std::string, std::string>& bases) {
    fuzz::Rng r(seed);
    fuzz::Mutant m;
    m.seed = seed;
    m.kind = fuzz::Kind::Case;
    m.file = "zenta.ini";
    std::string text = bases.at("zenta.ini");
    size_t at = lineStart(text, r);
    const size_t end = text.find('\n', at);
    // the line grows past the 1023 characters its reader takes, whatever it held
    const size_t len = (end == std::string::npos ? text.size() : end) - at;
    text.insert(at + len, std::string(1024 - std::min<size_t>(len, 1023) + r.below(64), 'w'));
    m.mustFail = "a line longer than 1023 characters";
    m.named = "zenta.ini";
    m.note = m.mustFail;
    m.bytes = text;
    return m;
}

}  // namespace textdamage

TEST_F(Readers, ConfigurationFilesAsText) {
    Target t = configurationTarget("initext");
    t.make = textdamage::configuration;
    // a /TITLE the program saved itself, cut at 1023 characters when read back
    const std::string longTitle = "[SORT]\nSORTTITLE=" + std::string(1100, 't') + "\nSORTSMAP=1\n";
    fuzz::runTarget(t, sDir, 6, {},
                    {{"a saved title of 1100 characters",
                      {{"zenta.ini", longTitle}},
                      "a line longer than 1023 characters",
                      "zenta.ini"}});
}

TEST_F(Readers, CommandFilesAsText) {
    Target t = scriptTarget("cmdtext", 30);
    t.make = textdamage::commandFile;
    const std::string pad(8300, ' ');
    const std::string past = "Command continued with '&' past the end",
                      itself = "Command file calls itself";
    const std::vector<fuzz::Case> cases = {
        {"final & at the top",
         {{"job.tvk", "SYSTEM touch x\nSORT long.raw &\n"}},
         "final &",
         "job.tvk",
         0,
         past},
        {"final & in a called file",
         {{"job.tvk", "@other\nSYSTEM touch never\n"}, {"other.tvk", "SORT long.raw &"}},
         "final & in a called file",
         "other.tvk",
         0,
         past},
        {"8300-character line",
         {{"job.tvk", "SORT long.raw" + pad + "/OUTPUT=sorted.raw\n"}},
         "a line of 8300 characters",
         "job.tvk",
         0,
         "line longer than 8191 characters"},
        {"self-call",
         {{"job.tvk", "SYSTEM echo x >> count\n@job\n"}},
         "a self-call",
         "job.tvk",
         0,
         itself},
        {"mutual call",
         {{"job.tvk", "@other\n"}, {"other.tvk", "@job\n"}},
         "a.tvk calls b.tvk calls a.tvk",
         "other.tvk",
         0,
         itself},
    };
    fuzz::runTarget(t, sDir, 4, {}, cases);
}

}  // namespace
