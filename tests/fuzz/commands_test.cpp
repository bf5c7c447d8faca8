// Mutants of the inputs of whole commands, run in process as a command file runs them: SORT,
// FILTER and STATISTICS on a reflection file, SORT and FILTER of a modulated file to every
// output form, GLOBAL on a strong-spot store and a parameter file, INTEGRATE on a run of six
// small frames (the first three damaged) with its parameter file and active-pixel mask, and on
// the same run with a header item of its first frame changed (the width that decides which
// frames each pass reads) and a later frame damaged at once; GLOBAL on stores of a few spots
// repeated; SORT and FILTER with values at the limits of what the configuration file takes. Every
// output an earlier run left is in place, so a failing command that replaces one fails the
// mutant. Each command also runs with its outputs under file-size limits and where they cannot
// be created, and the program itself runs them all from a command file, hung up or its console
// closed; runs frames that come while it reads them, with links planted at the names it creates,
// with a configuration it may not read or write, on odd switches, and with a failing last
// command.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/filtcmd.h"
#include "commands/globcmd.h"
#include "commands/intcmd.h"
#include "commands/sortcmd.h"
#include "commands/statcmd.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/physchar.h"
#include "profiles/xformlib.h"
#include "refine/glob_ls.h"
#include "reflections/stat_lib.h"
#include "shell/cfgcmd.h"
#include "shell/ini_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/integrate_suite.h"
#include "tests/fuzz/fuzz_harness.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/fuzz/fuzz_session.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;
using fuzz::Input;
using fuzz::Target;

namespace {

typedef int (*Handler)(bool bScript, const CmdCommand& command, CmdCommand* poolCmd);

// One script line through the command reader and its handler, as a command file runs it.
int runLine(const std::string& line, Handler handler) {
    trovResetInternal();
    trovResetCmdStack();
    trovPushInternal(line);
    std::string err;
    CmdCommand* poolCmd = nullptr;
    CmdCommand typed;
    if (trov(zentPool(), &typed, &poolCmd, &err) != 0) {
        std::fprintf(stderr, "command not read: %s\n", err.c_str());
        return 99;
    }
    int rc = 0;
    try {
        rc = handler(true, typed, poolCmd);
    } catch (const xrayc::XCErr& e) {
        // as the command step reports it: the command's error, and the listing it also cut
        (void)listClose();
        try {
            listCheckWritten();
        } catch (const xrayc::XCErr& listing) {
            xrayc::XCErr both = e;
            both.appMessage(std::string("; ") + listing.what());
            throw both;
        }
        throw;
    } catch (...) {
        (void)listClose();
        try {
            listCheckWritten();
        } catch (const xrayc::XCErr&) {
        }
        throw;
    }
    // as after a command of a command file: a listing that could not be written fails it
    (void)listClose();
    listCheckWritten();
    return rc;
}

const char* const kSort =
    "SORT in.raw $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=sorted.raw "
    "/LISTFILE=sort._ls /POINTGROUP=mmm";
const char* const kFilter =
    "FILTER in.raw /OUTPUT=filtered.raw /LISTFILE=filt._ls /POINTGROUP=mmm /OP1=EXCLUDE "
    "/ITEM1=INTENSITY /MIN1=1e20 /MAX1=1e21";
const char* const kStatistics =
    "STATISTICS in.raw /LISTFILE=stat._ls /POINTGROUP=mmm /PLOTS=Y /ORIENTATION=tiny.krp";
const char* const kGlobal =
    "GLOBAL store._ma start.krp out.krp /LISTFILE=glob._ls /NSIM=0 /WIDTH=0.5";
const char* const kIntegrate =
    "INTEGRATE tiny_01_0001.qfrm out.raw /ORIENTATION=tiny.krp /NFRAMES=6 /POINTGROUP=mmm "
    "/SPATIAL=$NULL /GLOBAL=N /TITLE=Fuzz";
// the run of 21 frames, in a folder of its own
const char* const kIntegrateLong =
    "INTEGRATE long_01_0001.qfrm out.raw /ORIENTATION=long.krp /NFRAMES=21 /POINTGROUP=mmm "
    "/SPATIAL=$NULL /GLOBAL=N /TITLE=Fuzz /AMNAME=$NEW";

// The output forms a modulated file is written to: every form a file can be written in, and
// XML, which is read only.
const char* const kForms[] = {"raw", "_rb", "hkl", "ram", "y"};

// The six indices and the component of each record, in order.
typedef std::array<int, 7> Indices;
std::vector<Indices> indicesOf(const std::vector<RfReflection>& recs) {
    std::vector<Indices> v;
    for (const RfReflection& r : recs) {
        Indices x{};
        for (int i = 0; i < 6; ++i) x[i] = r.iHKLs.m_indices[i];
        x[6] = std::abs(r.iComponentNum);
        v.push_back(x);
    }
    std::sort(v.begin(), v.end());
    return v;
}

std::string shown(const Indices& x) {
    std::string s;
    for (int v : x) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

// The check of a command that writes the records of its input again, sorted (all of them) or
// filtered (some): each record written carries the indices of one read.
std::function<std::string()> keepsIndices(const std::string& in, const std::string& out, bool all) {
    return [in, out, all] {
        std::vector<RfReflection> a, b;
        const std::string whyIn = fuzz::readRecords(in, &a), whyOut = fuzz::readRecords(out, &b);
        if (!whyIn.empty() || !whyOut.empty()) return std::string();  // judged elsewhere
        std::vector<Indices> left = indicesOf(a);
        for (const Indices& x : indicesOf(b)) {
            const auto it = std::lower_bound(left.begin(), left.end(), x);
            if (it == left.end() || *it != x)
                return out + " holds a record of indices and component " + shown(x) + " that " +
                       in + " does not";
            left.erase(it);
        }
        if (all && !left.empty())
            return out + " lacks the record of indices and component " + shown(left.front()) +
                   " of " + in;
        return std::string();
    };
}

class Commands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("fuzz_commands", &sOld);
        setenv("ZENT_DIAG_DIR", (sDir.string() + "/").c_str(), 1);
        xrayc::fraLibOpen();
        symmInit();
        zentPoolInit();
        integrate_suite::registerHooks();
        globlsSetConfigSource(cfgcmdGetAsReal);
        xrayc::thrSetReadingThreads(0);
        listSetNoPrompt(true);
        listSetPlain(true);
        xrayc::filSetCommitCheck(listWriteFailure);
        zentPoolFindCmd("CONFIGURE")->setArgFromString("$1", "saved.ini", false);
        fs::create_directories("base");
        fs::current_path("base");

        GenOptions opt;
        opt.name = "tiny";
        opt.frames = 6;
        opt.noise = false;
        const GenPlan plan = genRun(opt);
        genConfigureLike(plan);
        fs::remove(genTruthName(opt));
        sConfigure = fuzz::readAll(genConfigureName(opt));
        fs::remove(genConfigureName(opt));

        // every command once on the valid files: what they write is what a failing command
        // must leave alone
        ASSERT_EQ(runLine(std::string(kIntegrate) + " /AMNAME=$NEW", intCmd), 0);
        xrayc::thrTerminateGlobalThreadPool();
        fs::rename("tiny_am_01_0001.qfrm", "mask.qfrm");
        ASSERT_TRUE(fs::exists("out._ma"));
        // a few of the run's reflections are the input of the reflection commands, and the
        // generator's spots the store the cell is refined from
        fuzz::copyReflections("out.raw", "in.raw", 16, false);
        fs::copy_file("tiny.krp", "start.krp");
        fuzz::writeStore("store._ma", plan, "tiny.krp", 200);
        ASSERT_EQ(runLine(kSort, sortCmd), 0);
        ASSERT_EQ(runLine(kFilter, filtCmd), 0);
        ASSERT_EQ(runLine(kStatistics, statCmd), 0);
        ASSERT_EQ(runLine(kGlobal, globCmd), 0);
        xrayc::thrTerminateGlobalThreadPool();

        // the same records as a modulated file, three of them satellites; one whose main
        // reflection is not in the file (a form without satellite columns would make it one)
        {
            std::vector<RfReflection> recs;
            ASSERT_EQ(fuzz::readRecords("in.raw", &recs), "");
            const int kSatellites[3][6] = {
                {0, -2, 0, 1, -1, 0}, {1, 1, 1, 1, 0, 0}, {2, 0, 1, 0, 0, -1}};
            for (size_t i = 0; i < 3; ++i) recs[4 * i].iHKLs.set(6, kSatellites[i]);
            writeRecords("in.ram", recs);
            for (const char* form : kForms) {
                fs::copy_file("in.ram", std::string("m2") + form + ".ram");
            }
            // and as a binary file, whose rotation column holds what the long form's does not
            std::vector<RfReflection> plain;
            ASSERT_EQ(fuzz::readRecords("in.raw", &plain), "");
            writeRecords("in._rb", plain);
            plain[5].fRot = -1218.13f;
            writeRecords("rot._rb", plain);
        }
        // outputs in the forms that take the file (XML does not): what a failing run keeps
        const auto tryLine = [](const std::string& line, Handler handler) {
            try {
                runLine(line, handler);
            } catch (const xrayc::XCErr&) {
            }
        };
        for (const char* form : kForms) {
            const std::string out = std::string("m2") + form;
            tryLine(std::string("SORT ") + out +
                        ".ram $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL"
                        " /OUTPUT=sorted." +
                        form + " /LISTFILE=sort._ls /POINTGROUP=mmm",
                    sortCmd);
            tryLine(std::string("FILTER ") + out + ".ram /OUTPUT=filtered." + form +
                        " /LISTFILE=filt._ls /POINTGROUP=mmm /OP1=EXCLUDE /ITEM1=INTENSITY"
                        " /MIN1=1e20 /MAX1=1e21",
                    filtCmd);
        }
        fs::current_path("..");

        // a run of 21 frames whose first 20 were integrated before: its store is kept
        fs::create_directories("long");
        fs::current_path("long");
        GenOptions lopt = opt;
        lopt.name = "long";
        lopt.frames = 21;
        const GenPlan lplan = genRun(lopt);
        genConfigureLike(lplan);
        fs::remove(genTruthName(lopt));
        fs::remove(genConfigureName(lopt));
        std::string twenty = kIntegrateLong;
        twenty.replace(twenty.find("/NFRAMES=21"), 11, "/NFRAMES=20");
        ASSERT_EQ(runLine(twenty, intCmd), 0);
        xrayc::thrTerminateGlobalThreadPool();
        ASSERT_TRUE(fs::exists("out._ma"));
        fs::current_path("..");
    }

    static void writeRecords(const std::string& name, const std::vector<RfReflection>& recs) {
        int ier = 0;
        RfFile* fp = rfOpen(name, "", "w", &ier);
        ASSERT_NE(fp, nullptr) << name;
        for (const RfReflection& r : recs) rfWrite(fp, r, 0);
        ASSERT_EQ(rfClose(fp), 0) << name;
    }
    static void TearDownTestSuite() {
        listClose();
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::fraLibClose();
        leaveTempDir(sOld, sDir);
    }

    static Target target(const std::string& name, std::vector<Input> files,
                         std::vector<std::string> context, std::set<std::string> families,
                         const std::string& line, Handler handler,
                         const std::string& base = "base") {
        Target t;
        t.name = name;
        t.baseDir = sDir / base;
        t.files = std::move(files);
        t.context = std::move(context);
        t.families = std::move(families);
        t.run = [line, handler] { return runLine(line, handler); };
        return t;
    }

    static std::string base(const std::string& file, const std::string& folder = "base") {
        return fuzz::readAll(sDir / folder / file);
    }

  public:
    static const fs::path& sDirOf() { return sDir; }
    static const std::string& sConfigureOf() { return sConfigure; }

  protected:
    static fs::path sOld, sDir;
    static std::string sConfigure;  // the generator's CONFIGURE lines of the run
};

fs::path Commands::sOld, Commands::sDir;
std::string Commands::sConfigure;

TEST_F(Commands, Sort) {
    Target t = target("sort", {{"in.raw", false}}, {"sorted.raw"}, {"RF", "SOCMD"}, kSort, sortCmd);
    t.check = keepsIndices("in.raw", "sorted.raw", true);
    fuzz::runTarget(t, sDir, 40);
}

TEST_F(Commands, SortOfABinaryFile) {
    Target t = target("sort-rb", {{"in._rb", true}}, {"sorted.raw"}, {"RF", "SOCMD"},
                      "SORT in._rb $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL "
                      "/OUTPUT=sorted.raw /LISTFILE=sort._ls /POINTGROUP=mmm",
                      sortCmd);
    t.check = keepsIndices("in._rb", "sorted.raw", true);
    // a rotation the long form's column cannot hold: written, the next reader refuses it
    const std::vector<fuzz::Case> kCases = {
        {"a rotation of -1218.13", {{"in._rb", base("rot._rb")}}, "", ""}};
    fuzz::runTarget(t, sDir, 10, {}, kCases);
}

TEST_F(Commands, Filter) {
    Target t =
        target("filter", {{"in.raw", false}}, {"filtered.raw"}, {"RF", "FICMD"}, kFilter, filtCmd);
    t.check = keepsIndices("in.raw", "filtered.raw", false);
    fuzz::runTarget(t, sDir, 15);
}

// A modulated file sorted and filtered to every output form: its satellites are written whole,
// or refused by a form that cannot hold them, never written as main reflections.
TEST_F(Commands, ModulatedToEveryForm) {
    for (const char* form : kForms) {
        const std::string in = std::string("m2") + form + ".ram";
        for (const bool sort : {true, false}) {
            const std::string out = std::string(sort ? "sorted." : "filtered.") + form;
            const std::string line =
                sort ? "SORT " + in +
                           " $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=" + out +
                           " /LISTFILE=sort._ls /POINTGROUP=mmm"
                     : "FILTER " + in + " /OUTPUT=" + out +
                           " /LISTFILE=filt._ls /POINTGROUP=mmm /OP1=EXCLUDE /ITEM1=INTENSITY "
                           "/MIN1=1e20 /MAX1=1e21";
            Target t = target(std::string(sort ? "sort-ram-" : "filter-ram-") + form, {{in, false}},
                              {out}, {"RF", "SOCMD", "FICMD"}, line, sort ? sortCmd : filtCmd);
            t.check = keepsIndices(in, out, sort);
            const std::vector<fuzz::Case> kCases = {
                {"satellites 0 -2 0 1 -1 0, 1 1 1 1 0 0, 2 0 1 0 0 -1", {{in, base(in)}}, "", ""}};
            fuzz::runTarget(t, sDir, 3, {}, kCases);
        }
    }
}

TEST_F(Commands, Statistics) {
    // the plot files of the earlier run are there to be kept; mutants that failed once: an
    // intensity of -inf, and the file cut in its seventh record
    const std::vector<uint64_t> kRegressions = {104811613186214ull, 205620505414306ull};
    fuzz::runTarget(target("statistics", {{"in.raw", false}}, {"in.e", "tiny.krp"},
                           {"RF", "STCMD", "KRP"}, kStatistics, statCmd),
                    sDir, 15, kRegressions);
}

// The check of a refinement that ended well: no cell constant written with a standard deviation
// of 0, as if exact (an angle the crystal system holds at 90 or 120 degrees may have one).
std::string cellDetermined() {
    KRP k;
    k.read("out.krp", "", nullptr, 0.0);
    float cell[6], sd[6];
    k.getCell(cell, 0);
    k.getCellSD(sd, 0);
    static const char* const kNames[] = {"a", "b", "c", "alpha", "beta", "gamma"};
    std::string why;
    for (int i = 0; i < 6; ++i)
        if (!(sd[i] > 0) && (i < 3 || (cell[i] != 90.0f && cell[i] != 120.0f)))
            why += std::string(why.empty() ? "out.krp holds " : ", ") + kNames[i] + " " +
                   std::to_string(cell[i]) + " with a standard deviation of " +
                   std::to_string(sd[i]);
    return why;
}

// The store with its detector record and only k distinct spots of the valid one, repeated in
// turn to fill its records: a cell refined from fewer than 20 distinct spots must be refused
// (the command fails, out.krp stays as it was), and one refined from more must not be written
// as exact.
constexpr size_t kMaRecord = 88;

std::string repeatedSpots(const std::string& store, const std::vector<size_t>& spots) {
    const size_t n = store.size() / kMaRecord - 1;
    std::string b = store.substr(0, kMaRecord);
    for (size_t i = 0; i < n; ++i)
        b += store.substr((1 + spots[i % spots.size()] % n) * kMaRecord, kMaRecord);
    return b;
}

fuzz::Mutant repeatedSpotsMutant(uint64_t seed, const std::map<std::string, std::string>& bases) {
    fuzz::Rng r(seed);
    const std::string& store = bases.at("store._ma");
    static const size_t kDistinct[] = {1, 2, 3, 5, 8, 12, 19, 20, 25, 40};
    const size_t k = kDistinct[r.below(std::size(kDistinct))];
    std::vector<size_t> spots;
    while (spots.size() < k) {
        const size_t s = r.below(store.size() / kMaRecord - 1);
        if (std::find(spots.begin(), spots.end(), s) == spots.end()) spots.push_back(s);
    }
    fuzz::Mutant m;
    m.seed = seed;
    m.kind = fuzz::Kind::DupLine;
    m.file = "store._ma";
    m.bytes = repeatedSpots(store, spots);
    m.note = std::to_string(k) + " distinct spots repeated";
    if (k < 20) m.mustFail = "a cell from " + std::to_string(k) + " distinct spots";
    return m;
}

TEST_F(Commands, GlobalOnRepeatedSpots) {
    Target t = target("global-repeated", {{"store._ma", true}}, {"start.krp", "out.krp"},
                      {"MA", "KRP", "GLCMD", "GLOBLS"}, kGlobal, globCmd);
    t.make = repeatedSpotsMutant;
    t.check = cellDetermined;
    const std::string store = base("store._ma");
    ASSERT_EQ(store.size() % kMaRecord, 0u);
    const std::vector<fuzz::Case> kCases = {
        {"one spot repeated 200 times",
         {{"store._ma", repeatedSpots(store, {7})}},
         "a cell from one spot",
         ""},
        {"five spots repeated 40 times",
         {{"store._ma", repeatedSpots(store, {3, 31, 77, 120, 166})}},
         "a cell from five spots",
         ""},
    };
    fuzz::runTarget(t, sDir, 6, {}, kCases);
}

TEST_F(Commands, Global) {
    // a refinement the data cannot determine may be refused by the refinement's own error
    Target t = target("global", {{"store._ma", true}, {"start.krp", false}}, {"out.krp"},
                      {"MA", "KRP", "GLCMD", "GLOBLS"}, kGlobal, globCmd);
    t.check = cellDetermined;
    // mutants that failed once: a record cut out of the store, the next ones read from the
    // wrong offset (an angle of 7.5e22); a record and a part doubled, the next ones read from
    // the wrong offset as records of the oldest layout; a blank of ORT3 turned into a digit,
    // which makes the row "0 -5.88e-02 0" and the orientation singular; a weight of -1e30 in
    // a record, after which the cell was written with standard deviations of 0
    const std::vector<uint64_t> kRegressions = {128865219425242ull, 225230573835521ull,
                                                198493955198880ull, 251927642347633ull};
    fuzz::runTarget(t, sDir, 30, kRegressions);
}

// GLOBAL ran two simulations for /NSIM=4294967298 (2^32 + 2) and saved NSIM=2: the files of
// a good run, with the qualifier beyond 32 bits, must be refused.
TEST_F(Commands, GlobalWithAQualifierBeyond32Bits) {
    std::string line = kGlobal;
    line.replace(line.find("/NSIM=0"), 7, "/NSIM=4294967298");
    const Target t = target("global-nsim", {{"store._ma", true}, {"start.krp", false}}, {"out.krp"},
                            {"MA", "KRP", "GLCMD", "CMDPOOL"}, line, globCmd);
    const std::vector<fuzz::Case> kCases = {
        {"/NSIM=4294967298",
         {{"store._ma", base("store._ma")}, {"start.krp", base("start.krp")}},
         "/NSIM=4294967298",
         ""},
    };
    fuzz::runTarget(t, sDir, 0, {}, kCases);
}

// SORT and FILTER with a value at the limits of what a line of the configuration file takes: a
// title, an output or a listing name of 985 to 1023 characters, which each command also stores
// for the commands after it, inside longer values ("Statistics from [title]"). The command's line
// is read from a file of the run's folder, the file its mutants change. A command that fails
// leaves its outputs and what it stores for the others as they were; one that ends well stores
// every value whole, in a configuration that reads back.
struct SavedLimits {
    const char* name;
    const char* line;
    Handler handler;
    const char* section;  // its own section of the configuration file
    const char* output;
    const char* listing;
};
const SavedLimits kSavedLimits[] = {
    {"sort", kSort, sortCmd, "[SORT]", "sorted.raw", "sort._ls"},
    {"filter", kFilter, filtCmd, "[FILTER]", "filtered.raw", "filt._ls"},
};

// The command's line with the three qualifiers it stores for the others typed, so that its
// run does not depend on what an earlier run left in the commands' state.
std::string savedLine(const SavedLimits& c) {
    return std::string(c.line) + " /TITLE=Fuzz";
}

// The line of the command with the qualifier's value of n characters: a title, or a name of
// the command's output or listing that leads to it through "./" steps.
std::string withLongValue(const SavedLimits& c, const std::string& qualifier, size_t n) {
    std::string line = savedLine(c);
    const std::string file = qualifier == "/OUTPUT" ? c.output : c.listing;
    std::string value(n, 'T');
    if (qualifier != "/TITLE") {
        // quoted: a slash outside quotes begins a qualifier
        std::string steps;
        while (steps.size() + file.size() + 2 <= n) steps += "./";
        if (steps.size() + file.size() < n) steps += "/";
        value = '"' + steps + file + '"';
    }
    const size_t at = line.find(qualifier + "=");
    return line.replace(at, line.find(' ', at) - at, qualifier + "=" + value);
}

// The output an earlier run left, unlike what the command writes: a failing command that
// replaces it shows.
const char* const kEarlierOutput = "reflections of an earlier run\n";

fuzz::Mutant savedLimitMutant(const SavedLimits& c, uint64_t seed) {
    fuzz::Rng r(seed);
    static const char* const kQualifiers[] = {"/TITLE", "/OUTPUT", "/LISTFILE"};
    const std::string q = kQualifiers[r.below(std::size(kQualifiers))];
    const size_t n = 985 + r.below(39);
    fuzz::Mutant m;
    m.seed = seed;
    m.kind = fuzz::Kind::LongLine;
    m.file = std::string(c.name) + ".line";
    m.bytes = withLongValue(c, q, n);
    m.note = q + " of " + std::to_string(n) + " characters";
    m.more = {{c.output, kEarlierOutput}};
    return m;
}

// The commands' state as the configuration file would take it now, and the sections of it.
std::string poolText(const fs::path& file) {
    iniWrite(file.string(), "");
    return fuzz::readAll(file);
}

std::map<std::string, std::string> sections(const std::string& ini) {
    std::map<std::string, std::string> v;
    std::string name;
    std::istringstream is(ini);
    for (std::string line; std::getline(is, line);) {
        if (!line.empty() && line[0] == '[') name = line;
        v[name] += line + "\n";
    }
    return v;
}

TEST_F(Commands, SortAndFilterValuesAtTheLimitsOfTheConfiguration) {
    static std::string before;  // the commands' state when the run began
    const fs::path pool = sDir / "spare" / "pool.ini";
    for (const SavedLimits& c : kSavedLimits) {
        const std::string lineFile = std::string(c.name) + ".line";
        fuzz::writeAll(sDir / "base" / lineFile, savedLine(c));
        Target t = target(std::string(c.name) + "-saved", {{lineFile, false}},
                          {"in.raw", "sorted.raw", "filtered.raw"},
                          {"RF", "SORT", "FILT", "LIST", "INI", "SOCMD", "FICMD", "CMDPOOL"},
                          c.line, c.handler);
        t.run = [lineFile, handler = c.handler, pool] {
            before = poolText(pool);
            return runLine(fuzz::readAll(lineFile), handler);
        };
        t.checkFailed = [section = std::string(c.section), pool] {
            const auto was = sections(before), now = sections(poolText(pool));
            std::string why;
            for (const auto& [name, text] : now)
                if (name != section && was.count(name) && was.at(name) != text)
                    why += (why.empty() ? "the failing command stored values for " : ", ") + name;
            return why;
        };
        t.check = [lineFile, pool] {
            // the long value, as typed
            std::string value;
            std::istringstream is(fuzz::readAll(lineFile));
            for (std::string w; is >> w;)
                if (w.size() > 900) value = w.substr(w.find('=') + 1);
            if (value.size() > 1 && value.front() == '"') value = value.substr(1, value.size() - 2);
            const std::string ini = poolText(pool);
            iniRead(pool.string(), "");
            size_t n = 0;
            for (size_t at = ini.find(value); at != std::string::npos; at = ini.find(value, at + 1))
                ++n;
            return n >= 3 ? std::string()
                          : "a value of " + std::to_string(value.size()) +
                                " characters stored whole " + std::to_string(n) +
                                " times, not for itself and the two commands after it";
        };
        // the derived titles overflowed the configuration's line after the output was replaced
        std::vector<fuzz::Case> cases;
        for (const size_t n : {996, 1013})
            cases.push_back(
                {"/TITLE of " + std::to_string(n) + " characters",
                 {{lineFile, withLongValue(c, "/TITLE", n)}, {c.output, kEarlierOutput}},
                 "",
                 ""});
        t.make = [&c](uint64_t seed, const std::map<std::string, std::string>&) {
            return savedLimitMutant(c, seed);
        };
        fuzz::runTarget(t, sDir, 6, {}, cases);
    }
}

std::string frameName(int i) {
    return "tiny_01_000" + std::to_string(i) + ".qfrm";
}

// Whether a run reads the numbers of a header item of a frame: the scan of its first frame, and
// every frame's scale and step, which must agree with the first.
bool readsItem(const std::string& frame, const std::string& item) {
    if (item == "LINEAR :" || item == "INCREME:") return true;
    return frame == frameName(1) && (item == "START  :" || item == "RANGE  :");
}

// A frame written again in another layout by the project's writer.
std::string converted(const fs::path& frame, xrayc::FrameFormat format) {
    xrayc::XCFrame<unsigned int> f;
    xrayc::XCFile in = xrayc::fraOpen(frame.string(), "", "rb");
    f.read(in, false);
    xrayc::fraClose(in);
    const fs::path to = frame.parent_path().parent_path() / "spare" / frame.filename();
    fs::create_directories(to.parent_path());
    xrayc::XCFile out = xrayc::fraOpen(to.string(), "", "wb");
    f.write(out, format);
    xrayc::fraClose(out);
    const std::string bytes = fuzz::readAll(to);
    fs::remove(to);
    return bytes;
}

// A legacy frame with its exposure where the reader takes it: the writer puts it in another
// word of the mailbox, and a frame taken for zero time is refused.
std::string exposed(const std::string& legacy) {
    if (fuzz::legacyWord(legacy, fuzz::LegacyWord::Exposure) != 0) return legacy;
    return fuzz::withLegacyWord(legacy, fuzz::LegacyWord::Exposure,
                                fuzz::legacyWord(legacy, fuzz::LegacyWord::ExposureWritten));
}

std::vector<std::string> half(std::vector<std::string> v) {
    v.resize(v.size() / 2);
    return v;
}

TEST_F(Commands, Integrate) {
    // every file of the earlier run is there to be kept, but for the working frames each run
    // makes anew at its start
    Target t = target("integrate",
                      {{"tiny_01_0001.qfrm", true},
                       {"tiny_01_0002.qfrm", true},
                       {"tiny_01_0003.qfrm", true},
                       {"tiny.krp", false},
                       {"mask.qfrm", true}},
                      // the parameter file is read by the command before its runs
                      {"tiny", "mask", "out"}, {"INTCMD", "KRP", "KRPREQ"},
                      std::string(kIntegrate) + " /AMNAME=mask.qfrm", intCmd);
    t.scratch.push_back("_ib_");
    t.seconds = 60;
    t.readsItem = readsItem;
    // mutants that failed once: a header of frame 2 whose RANGE holds binary bytes, and the
    // parameter file cut at its ADCOR card
    const std::vector<uint64_t> kRegressions = {26757338717092ull, 83220862550870ull};
    // frame 3 in the other layouts the run reads
    const std::string format86 = converted(sDir / "base" / frameName(3), xrayc::KUVOI),
                      legacy = exposed(converted(sDir / "base" / frameName(3), xrayc::QEVRAN));
    ASSERT_FALSE(fuzz::recordsOf(format86).empty());
    ASSERT_GT(fuzz::legacyWord(legacy, fuzz::LegacyWord::Count), 0);
    // a width no column of the unsorted file can hold, and a start angle cut by a NUL byte
    std::string start = base(frameName(1));
    start = fuzz::withItem(start, "START  :",
                           std::string("-10\0"
                                       "5000000",
                                       11));
    const std::vector<fuzz::Case> kCases = {
        {"RANGE 360 in frame 1",
         {{frameName(1), fuzz::withItem(base(frameName(1)), "RANGE  :", "360")}},
         "",
         ""},
        {"START -10<NUL>5000000 in frame 1",
         {{frameName(1), start}},
         "a NUL byte inside START",
         frameName(1)},
        // header text read as pixels, and the bytes that shift leaves at the end
        {"HDRBLKS 5 in frame 2",
         {{frameName(2), fuzz::withItem(base(frameName(2)), "HDRBLKS:", "5")}},
         "HDRBLKS 5 in frame 2",
         frameName(2)},
        {"frame 2 a block longer than its layout",
         {{frameName(2), base(frameName(2)) + std::string(512, ' ')}},
         "a block after the tables of frame 2",
         frameName(2)},
        // read with the pixels of the missing records as the marker, and with every pixel
        // shifted by the entries the count left out
        {"frame 3 in format 86 with half of its overflow records",
         {{frameName(3), fuzz::withRecords(format86, half(fuzz::recordsOf(format86)))}},
         "frame 3 with fewer overflow records than marker pixels",
         frameName(3)},
        {"frame 3 in the legacy layout counting none of its overflow entries",
         {{frameName(3), fuzz::withLegacyWord(legacy, fuzz::LegacyWord::Count, 0)}},
         "frame 3 counting none of its overflow entries",
         frameName(3)},
    };
    // frames whose header and length disagree, met by the set-up and the main loop
    t.layoutFiles = {frameName(1), frameName(2), frameName(3)};
    t.layoutCount = 4;
    fuzz::runTarget(t, sDir, 8, kRegressions, kCases);
}

// The width in frame 1 decides which frames the initial background reads (10 degrees: frame 1
// alone), and the damaged later frame is met first by a spot-shape pass, the main loop or the
// read-ahead. A frame that exists but cannot be read, or does not match the run, must be
// refused wherever it is met; so must a whole frame of the scan in another's slot (copied over
// it, or two frames swapped), whose start angle does not follow the frame's before it.
fuzz::Mutant laterFrame(uint64_t seed, const std::map<std::string, std::string>& bases) {
    fuzz::Rng r(seed);
    fuzz::Mutant m;
    m.seed = seed;
    m.kind = fuzz::Kind::Frames;
    static const char* const kWidths[] = {"", "10", "3", "1.5"};
    const std::string width = kWidths[r.below(std::size(kWidths))];
    const int k = 2 + static_cast<int>(r.below(5));
    const std::string later = frameName(k), &was = bases.at(later);
    std::ostringstream note;
    if (!width.empty()) note << "RANGE " << width << " in frame 1, ";
    std::string bytes = was;
    std::string slot = later;  // the frame whose place the change takes
    std::vector<std::pair<std::string, std::string>> besides;
    switch (r.below(7)) {
        case 0: {
            // at least 64 bytes cut, so that the cut takes data and not only end padding
            const size_t at = r.below(was.size() - 64);
            bytes.resize(at);
            note << "frame " << k << " cut at " << at << " of " << was.size();
            m.mustFail = "frame " + std::to_string(k) + " cut short";
            break;
        }
        case 1:
            bytes = fuzz::withItem(bytes, "NROWS  :", "256 1 0.0");
            note << "frame " << k << " of 256 rows";
            m.mustFail = "frame " + std::to_string(k) + " of another size";
            break;
        case 2: {
            static const char* const kScales[] = {"0 0", "-1 0", "2 0"};
            const std::string v = kScales[r.below(std::size(kScales))];
            bytes = fuzz::withItem(bytes, "LINEAR :", v);
            note << "LINEAR " << v << " in frame " << k;
            m.mustFail = "LINEAR " + v + " in frame " + std::to_string(k);
            break;
        }
        case 3: {
            static const char* const kSteps[] = {"0", "-0.5"};
            const std::string v = kSteps[r.below(std::size(kSteps))];
            bytes = fuzz::withItem(bytes, "INCREME:", v);
            note << "INCREME " << v << " in frame " << k;
            m.mustFail = "INCREME " + v + " in frame " + std::to_string(k);
            break;
        }
        case 4: {
            int j = 1 + static_cast<int>(r.below(5));
            if (j >= k) ++j;
            bytes = bases.at(frameName(j));
            note << "frame " << j << " copied over frame " << k;
            m.mustFail =
                "frame " + std::to_string(j) + " in the slot of frame " + std::to_string(k);
            break;
        }
        case 5: {
            // frames k and k + 1 (k - 1 and k for the last), the first of them named
            const int a = std::min(k, 5);
            bytes = bases.at(frameName(a + 1));
            besides = {{frameName(a + 1), bases.at(frameName(a))}};
            note << "frames " << a << " and " << a + 1 << " swapped";
            m.mustFail =
                "frames " + std::to_string(a) + " and " + std::to_string(a + 1) + " swapped";
            slot = frameName(a);
            break;
        }
        default: {
            const fuzz::Mutant d = fuzz::mutate(was, seed, true);
            bytes = d.bytes;
            note << "frame " << k << ": " << fuzz::kindName(d.kind) << " " << d.note;
            if (!d.nulItem.empty() && readsItem(later, d.nulItem))
                m.mustFail = "a NUL byte inside " + d.nulItem + " of " + later;
            break;
        }
    }
    m.note = note.str();
    if (!m.mustFail.empty()) m.named = slot;
    if (width.empty()) {
        m.file = slot;
        m.bytes = bytes;
    } else {
        m.file = frameName(1);
        m.bytes = fuzz::withItem(bases.at(frameName(1)), "RANGE  :", width);
        m.more = {{slot, bytes}};
    }
    m.more.insert(m.more.end(), besides.begin(), besides.end());
    return m;
}

TEST_F(Commands, IntegrateWithALaterFrameDamaged) {
    std::vector<Input> frames;
    for (int i = 1; i <= 6; ++i) frames.push_back({frameName(i), true});
    Target t = target("integrate-later", frames, {"tiny", "mask", "out"}, {"INTCMD"},
                      std::string(kIntegrate) + " /AMNAME=mask.qfrm", intCmd);
    // frames read ahead on a thread of their own
    t.run = [] {
        xrayc::thrSetReadingThreads(1);
        const int rc = runLine(std::string(kIntegrate) + " /AMNAME=mask.qfrm", intCmd);
        xrayc::thrSetReadingThreads(0);
        return rc;
    };
    t.scratch.push_back("_ib_");
    t.seconds = 60;
    t.readsItem = readsItem;
    t.make = laterFrame;
    const std::string first = base(frameName(1));
    const auto cut = [](std::string b) {
        b.resize(b.size() / 2);
        return b;
    };
    const std::vector<fuzz::Case> kCases = {
        {"RANGE 10 in frame 1, frame 2 cut",
         {{frameName(1), fuzz::withItem(first, "RANGE  :", "10")},
          {frameName(2), cut(base(frameName(2)))}},
         "frame 2 cut short",
         frameName(2)},
        {"RANGE 10 in frame 1, frame 5 of 256 rows",
         {{frameName(1), fuzz::withItem(first, "RANGE  :", "10")},
          {frameName(5), fuzz::withItem(base(frameName(5)), "NROWS  :", "256 1 0.0")}},
         "frame 5 of another size",
         frameName(5)},
        {"RANGE 10 in frame 1, frame 6 cut",
         {{frameName(1), fuzz::withItem(first, "RANGE  :", "10")},
          {frameName(6), cut(base(frameName(6)))}},
         "frame 6 cut short",
         frameName(6)},
        {"LINEAR 0 0 in frame 2",
         {{frameName(2), fuzz::withItem(base(frameName(2)), "LINEAR :", "0 0")}},
         "LINEAR 0 0 in frame 2",
         frameName(2)},
        {"INCREME 0 in frame 4",
         {{frameName(4), fuzz::withItem(base(frameName(4)), "INCREME:", "0")}},
         "INCREME 0 in frame 4",
         frameName(4)},
        // a frame of the same size, scale and step from later in the scan: once integrated in
        // the slot, indexed on the slot's angles
        {"frame 5 copied over frame 2",
         {{frameName(2), base(frameName(5))}},
         "frame 5 in the slot of frame 2",
         frameName(2)},
        {"frames 3 and 4 swapped",
         {{frameName(3), base(frameName(4))}, {frameName(4), base(frameName(3))}},
         "frames 3 and 4 swapped",
         frameName(3)},
        {"RANGE 10 in frame 1, frame 1 copied over frame 6",
         {{frameName(1), fuzz::withItem(first, "RANGE  :", "10")}, {frameName(6), first}},
         "frame 1 in the slot of frame 6",
         frameName(6)},
    };
    fuzz::runTarget(t, sDir, 4, {}, kCases);
}

// A run that fails after storing spots keeps the store of the run before it.
TEST_F(Commands, IntegrateFailingLate) {
    Target t = target("integrate-long", {{"long_01_0021.qfrm", true}}, {"long", "out"}, {"INTCMD"},
                      kIntegrateLong, intCmd, "long");
    t.scratch.push_back("_ib_");
    t.scratch.push_back("_am_");
    t.seconds = 90;
    std::string frame = base("long_01_0021.qfrm", "long");
    frame.resize(frame.size() / 2);
    const std::vector<fuzz::Case> kCases = {{"20 good frames and frame 21 cut",
                                             {{"long_01_0021.qfrm", frame}},
                                             "frame 21 cut short",
                                             "long_01_0021.qfrm"}};
    fuzz::runTarget(t, sDir, 0, {}, kCases);
}

// Every command on its valid files with each file it writes under a file-size limit, at a few
// sizes up to just under its largest output: it must fail, naming a file that was cut, leave
// every earlier output as it was and no temporary. Cases that once ended well: the statistics
// plot files cut (the listing of one run is larger, so it is cut too, but the plot file must be
// named), and a listing of GLOBAL cut after its parameter file was written.
// And with its output where it cannot be created: a folder, links (to a file of a missing
// folder, to /dev/full, to a file of another folder), the run's folder read-only or removed
// while it runs. Cases that once failed: INTEGRATE whose out.raw is a folder or a link to
// /dev/full kept its reflections in a file its error did not name; GLOBAL wrote out.krp over a
// link to /dev/full with the device's mode, writable by all.
TEST_F(Commands, OutputsThatCannotBeWritten) {
    struct Run {
        Target t;
        const char* obstructed;  // the output an obstacle stands in the place of
        std::vector<fuzz::Case> cases;
    };
    std::vector<Run> runs;
    runs.push_back({target("sort-out", {{"in.raw", false}}, {"sorted.raw"}, {}, kSort, sortCmd),
                    "sorted.raw",
                    {}});
    runs.push_back(
        {target("filter-out", {{"in.raw", false}}, {"filtered.raw"}, {}, kFilter, filtCmd),
         "filtered.raw",
         {}});
    runs.push_back({target("statistics-out", {{"in.raw", false}}, {"in.e", "tiny.krp"}, {},
                           kStatistics, statCmd),
                    "in.exx",
                    {{"plot files under a limit of 100 bytes",
                      {{"in.raw", base("in.raw")}},
                      "plot files under a limit",
                      "in.exx",
                      100}}});
    // its parameter file is smaller than the limit: only the listing is cut (one run's listing
    // here is shorter than the 4 KB the larger one was cut at)
    runs.push_back({target("global-out", {{"store._ma", true}, {"start.krp", false}}, {"out.krp"},
                           {}, kGlobal, globCmd),
                    "out.krp",
                    {{"the listing under a limit of 2048 bytes",
                      {{"store._ma", base("store._ma")}},
                      "the listing under a limit",
                      "glob._ls",
                      2048}}});
    {
        // the initial background, the largest file, is written first: every limit cuts it
        Target t = target("integrate-out",
                          {{"tiny_01_0001.qfrm", true}, {"tiny.krp", false}, {"mask.qfrm", true}},
                          {"tiny", "mask", "out"}, {},
                          std::string(kIntegrate) + " /AMNAME=mask.qfrm", intCmd);
        t.scratch.push_back("_ib_");
        t.seconds = 60;
        runs.push_back({t, "out.raw", {}});
    }
    for (Run& r : runs) {
        r.t.limits = 4;
        r.t.obstructed = r.obstructed;
        r.t.removals = 1;
        fuzz::runTarget(r.t, sDir, 0, {}, r.cases);
    }
}

// ---------------------------------------------------------------------------------------------
// The program started on odd command lines and fed odd files; commands in one process against
// one process each

// A command file that leaves a mark when it runs.
std::string marking(const std::string& mark) {
    return "SYSTEM touch " + mark + "\nEXIT\n";
}

fuzz::ProgramCase startCase(const std::string& name, std::vector<std::string> args,
                            bool dashes = false) {
    fuzz::ProgramCase c;
    c.name = name;
    c.args = std::move(args);
    // the variable by its own name, which the program asks for first
    if (dashes) c.env = {{"KUVO$SWCHAR", "-"}};
    c.context = {"zenta.ini", "run.tvk", "first.tvk", "-"};
    c.made = {"ran"};
    return c;
}

// The switches a start-up mutant draws from: the letters it is known by, the whole word it
// may be typed as, and a value.
struct StartSwitch {
    const char* shortest;
    const char* word;
    const char* value;
};
const StartSwitch kStartSwitches[] = {
    {"M", "MONOCHROME", ""}, {"PL", "PLAIN", ""},       {"BA", "BATCH", ""},
    {"HI", "HIDDEN", ""},    {"R", "READAHEAD", ""},    {"TH", "THREADS", "2"},
    {"PR", "PRIORITY", "3"}, {"NOREL", "NORELOAD", ""}, {"C", "CONFIGURATION", "zenta.ini"},
};
// The command file as it may be named: a plain name, without its extension, from the folder
// given as "." or through /proc, and a name that begins with '-'.
const char* const kRunNames[] = {
    "run.tvk", "run", "./run.tvk", "/proc/self/cwd/run.tvk", "/proc/self/cwd/./run", "-run.tvk"};

// A command line of switches in any form between the letters they are known by and their whole
// word, in any case, with either switch character, and the command file among them in any of its
// names: the file must run.
fuzz::ProgramCase startMutant(uint64_t seed) {
    fuzz::Rng r(seed);
    const bool dashes = r.below(2) == 1;
    const char sw = dashes ? '-' : '/';
    const auto cased = [&r](std::string w) {
        for (char& ch : w)
            if (r.below(2) == 1)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return w;
    };
    std::vector<std::string> args = {sw + cased("NOPROMPT")};
    for (const StartSwitch& s : kStartSwitches) {
        if (r.below(3) != 0) continue;
        const size_t from = std::strlen(s.shortest), to = std::strlen(s.word);
        std::string a = sw + cased(std::string(s.word, from + r.below(to - from + 1)));
        if (*s.value) a += (r.below(2) == 0 ? "=" : ":") + std::string(s.value);
        args.push_back(a);
    }
    const std::string file = kRunNames[r.below(std::size(kRunNames))];
    args.insert(args.begin() + static_cast<long>(r.below(args.size() + 1)), file);
    fuzz::ProgramCase c = startCase(file, args, dashes);
    // or by the name a shell can set
    if (dashes && r.below(2) == 1) c.env = {{"KUVO_SWCHAR", "-"}};
    c.seed = seed;
    return c;
}

// The program's arguments: a command file named by a path that begins as a switch does (through
// /proc, or a folder of the root, or one that does not exist), or with the switch character
// '-' and a '.' in its name, runs or is refused naming it, never taken for the switch; a second
// command file ends the start-up naming it; every switch by its shortest letters, with either
// switch character, and seeded mixes of forms.
TEST_F(Commands, StartUpArguments) {
    const fs::path base = sDir / "startup";
    fs::create_directories(base);
    fs::copy_file(fs::path(ZENTA_SOURCE_DIR) / "data" / "zenta.ini", base / "zenta.ini");
    fuzz::writeAll(base / "run.tvk", marking("ran"));
    fuzz::writeAll(base / "-run.tvk", marking("ran"));
    fuzz::writeAll(base / "first.tvk", marking("first"));
    const char* const kLetters[] = {"r", "m", "pr", "pl", "ba", "br", "hi", "so", "th", "nor"};
    for (const char* l : kLetters)
        fuzz::writeAll(base / ("-" + std::string(l) + ".tvk"), marking("ran"));

    std::vector<fuzz::ProgramCase> cases;
    cases.push_back(
        startCase("a command file through /proc", {"/NOPROMPT", "/proc/self/cwd/run.tvk"}));
    // a name with a '/' that is no switch's: once called as "." with the qualifier /run.tvk
    cases.push_back(startCase("a command file named from its folder", {"/NOPROMPT", "./run.tvk"}));
    // folders of the root whose names begin as the switches /R and /M do
    for (const char* dir : {"/run", "/root", "/mnt", "/media"})
        if (::access(dir, X_OK) == 0)
            cases.push_back(
                startCase(std::string("a command file through ") + dir,
                          {"/NOPROMPT", std::string(dir) + "/../proc/self/cwd/run.tvk"}));
    // and beginning as every other switch, in a folder that does not exist: refused, named
    for (const char* dir : {"/rest_zz_none", "/mine_zz_none", "/print_zz_none", "/plain_zz_none",
                            "/batch_zz_none", "/brief_zz_none", "/hidden_zz_none",
                            "/socket_zz_none", "/three_zz_none", "/norel_zz_none"}) {
        fuzz::ProgramCase c =
            startCase(std::string("a command file in ") + dir + ", which does not exist",
                      {"/NOPROMPT", std::string(dir) + "/run.tvk"});
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        c.status = 1;
        c.named = std::string(dir) + "/run.tvk";
        c.made.clear();
        cases.push_back(c);
    }
    // '-' the switch character: a name beginning with it and the letters of a switch
    for (const char* l : kLetters)
        cases.push_back(startCase(std::string("-") + l + ".tvk with the switch character '-'",
                                  {"-NOPROMPT", std::string("-") + l + ".tvk"}, true));
    {
        fuzz::ProgramCase c = startCase("two command files", {"/NOPROMPT", "first.tvk", "run.tvk"});
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        c.status = 1;
        c.named = "run.tvk";
        c.made.clear();
        c.absent = {"ran", "first"};
        cases.push_back(c);
    }
    for (const bool dashes : {false, true}) {
        const std::string sw = dashes ? "-" : "/";
        std::vector<std::string> args;
        for (const StartSwitch& s : kStartSwitches)
            args.push_back(sw + s.shortest + (*s.value ? "=" + std::string(s.value) : ""));
        args.push_back(sw + "NOPROMPT");
        args.push_back("run.tvk");
        cases.push_back(startCase(
            std::string("every switch by its shortest letters, with ") + (dashes ? "'-'" : "'/'"),
            args, dashes));
    }
    const int rounds = std::max(1, fuzz::envInt("ZENTA_FUZZ_ROUNDS", 1));
    for (int i = 0; i < 6 * rounds; ++i)
        cases.push_back(startMutant(fuzz::mutantSeed("startup", fuzz::envSeed(), i)));
    fuzz::runProgramCases("startup", base, sDir, cases);
}

// The folder the readers are fed in: the run and every earlier output, the configuration, the
// detector's command file, the help texts, and the reflections in the short form.
fs::path feedFolder() {
    const fs::path dir = Commands::sDirOf() / "feeds";
    if (fs::exists(dir)) return dir;
    fs::create_directories(dir);
    fs::copy(Commands::sDirOf() / "base", dir, fs::copy_options::recursive);
    fs::copy_file(fs::path(ZENTA_SOURCE_DIR) / "data" / "zenta.ini", dir / "zenta.ini");
    fs::copy(fs::path(ZENTA_SOURCE_DIR) / "data" / "help", dir / "help",
             fs::copy_options::recursive);
    fuzz::writeAll(dir / "configure.tvk", Commands::sConfigureOf());
    fuzz::copyReflections((dir / "in.raw").string(), (dir / "in.hkl").string(), 16, true);
    return dir;
}

// A case run from job.tvk: the detector's lines, then the commands given.
fuzz::ProgramCase jobCase(const std::string& name, const std::string& commands) {
    fuzz::ProgramCase c;
    c.name = name;
    c.args = {"/NOPROMPT", "job.tvk"};
    c.files = {{"job.tvk", "@configure\n" + commands + "\nEXIT\n"}};
    c.context = {"zenta.ini", "configure.tvk", "tiny", "mask", "store._ma", "start.krp", "in."};
    return c;
}

std::string sortOf(const std::string& in) {
    return "SORT " + in +
           " $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=sorted.raw /LISTFILE=sort._ls "
           "/POINTGROUP=mmm";
}

// Every text reader of the program (a parameter file read by GLOBAL, a command file called by
// @, a configuration read by CONFIGURE /READ, SORT's list of files, the help texts' index, a
// frame index and a spatial calibration) fed endless bytes without a line feed (/dev/zero,
// /dev/full, a FIFO), a FIFO whose writer sends a file once and stops, and a file growing while
// it is read: each run ends, refusing the endless ones with an error that names the file.
TEST_F(Commands, TextReadersOnEndlessAndOddInputs) {
    const fs::path base = feedFolder();
    struct Reader {
        const char* name;
        std::string commands;
        std::string fed;
        std::string valid;  // what the file holds in a run that reads it well
        std::vector<std::pair<std::string, std::string>> env;
    };
    std::string integrate = std::string(kIntegrate) + " /AMNAME=mask.qfrm";
    const std::string spatial =
        integrate.replace(integrate.find("/SPATIAL=$NULL"), 14, "/SPATIAL=fed._ix");
    std::string indexed = std::string(kIntegrate) + " /AMNAME=mask.qfrm";
    indexed.replace(indexed.find("tiny_01_0001.qfrm"), 17, "fed.idx#1");
    std::string index;
    for (int i = 1; i <= 6; ++i) index += std::to_string(i) + " " + frameName(i) + "\n";
    const std::vector<Reader> readers = {
        {"a parameter file read by GLOBAL",
         "GLOBAL store._ma fed.krp out.krp /LISTFILE=glob._ls /NSIM=0 /WIDTH=0.5",
         "fed.krp",
         fuzz::readAll(base / "start.krp"),
         {}},
        {"a command file called by @", "@fed", "fed.tvk", "SYSTEM touch fed\n", {}},
        {"a configuration read by CONFIGURE /READ",
         "CONFIGURE fed.ini /READ",
         "fed.ini",
         fuzz::readAll(base / "zenta.ini"),
         {}},
        {"SORT's list of files", sortOf("@fed.lst"), "fed.lst", "in.raw\n", {}},
        {"the help texts' index",
         "HELP SORT",
         "help/zenthelp._tp",
         fuzz::readAll(base / "help" / "zenthelp._tp"),
         {{"ZENT_SYSTEM", "/proc/self/cwd/help/"}}},
        {"a frame index", indexed, "fed.idx", index, {}},
        {"a spatial calibration", spatial, "fed._ix", "", {}},
    };
    std::vector<fuzz::ProgramCase> cases;
    for (const Reader& r : readers)
        for (const fuzz::Feed f : {fuzz::Feed::Zero, fuzz::Feed::Full, fuzz::Feed::FifoEndless,
                                   fuzz::Feed::FifoOnce, fuzz::Feed::Growing}) {
            fuzz::ProgramCase c =
                jobCase(std::string(r.name) + ", " + fuzz::feedName(f), r.commands);
            c.env = r.env;
            c.context.push_back("help");
            c.fed = r.fed;
            c.feed = f;
            c.named = fs::path(r.fed).filename().string();
            const std::string firstLine = r.valid.substr(0, r.valid.find('\n') + 1);
            if (f == fuzz::Feed::FifoOnce) {
                // the whole file but its last line feed: read as it is
                c.bytes = r.valid.empty() || r.valid.back() != '\n'
                              ? r.valid
                              : r.valid.substr(0, r.valid.size() - 1);
                c.outcome = fuzz::ProgramCase::Outcome::Ends;
            } else {
                c.bytes = firstLine;
                c.outcome = fuzz::ProgramCase::Outcome::Refused;
            }
            cases.push_back(c);
        }
    // under ZENTA_FUZZ_ROUNDS=n, n - 1 runs besides of a reader drawn from the seed, fed a number
    // of its valid lines and then a line without end of one byte
    const int rounds = std::max(1, fuzz::envInt("ZENTA_FUZZ_ROUNDS", 1));
    for (int i = 0; i + 1 < rounds; ++i) {
        const uint64_t seed = fuzz::mutantSeed("feeds", fuzz::envSeed(), i);
        fuzz::Rng g(seed);
        const Reader& r = readers[g.below(readers.size())];
        const bool grows = g.below(2) == 1;
        fuzz::ProgramCase c = jobCase(r.name, r.commands);
        c.seed = seed;
        c.env = r.env;
        c.context.push_back("help");
        c.fed = r.fed;
        c.feed = grows ? fuzz::Feed::Growing : fuzz::Feed::FifoEndless;
        c.fill = std::string("x\r\t 9\0", 6)[g.below(6)];
        const auto lines = fuzz::lineSpans(r.valid);
        const size_t k = g.below(lines.size() + 1);
        c.bytes = r.valid.substr(0, k == 0 ? 0 : std::min(r.valid.size(), lines[k - 1].second + 1));
        c.name += std::string(", ") + fuzz::feedName(c.feed) + " after " + std::to_string(k) +
                  " lines, byte " + fuzz::shownBytes(std::string(1, c.fill));
        c.named = fs::path(r.fed).filename().string();
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        cases.push_back(c);
    }
    fuzz::runProgramCases("feeds", base, sDir, cases);
}

// Asking whether a file exists must never open it: a FIFO read by CONFIGURE /READ, then looked
// at again by the final save; a FIFO as the command file or the configuration named at
// start-up, whose writer's only opening a look would take. And a FIFO where a reflection file or
// a strong-spot store is wanted is refused, saying what it is, not that it does not exist or
// has no version.
TEST_F(Commands, ExistenceChecksOpenNoFifo) {
    const fs::path base = feedFolder();
    fuzz::writeAll(base / "run.tvk", marking("ran"));
    const std::vector<std::string> whatItIs = {"FIFO",         "fifo", "pipe", "not a regular file",
                                               "special file", "seek"};
    std::vector<fuzz::ProgramCase> cases;
    const auto fifo = [](fuzz::ProgramCase c, const std::string& fed, const std::string& bytes) {
        c.fed = fed;
        c.feed = fuzz::Feed::FifoOnce;
        c.bytes = bytes;
        c.named = fed;
        return c;
    };
    {
        fuzz::ProgramCase c = fifo(jobCase("CONFIGURE /READ of a FIFO, then the final save",
                                           "CONFIGURE fed.ini /READ\nSYSTEM touch ran"),
                                   "fed.ini", fuzz::readAll(base / "zenta.ini"));
        c.outcome = fuzz::ProgramCase::Outcome::Ends;
        c.made = {"ran"};
        cases.push_back(c);
    }
    {
        fuzz::ProgramCase c =
            fifo(jobCase("the start-up's command file a FIFO", ""), "fed.tvk", marking("ran"));
        c.args = {"/NOPROMPT", "fed.tvk"};
        c.made = {"ran"};
        cases.push_back(c);
    }
    {
        fuzz::ProgramCase c = fifo(jobCase("the /C= configuration a FIFO", ""), "fed.ini",
                                   fuzz::readAll(base / "zenta.ini"));
        c.args = {"/NOPROMPT", "/C=fed.ini", "run.tvk"};
        c.context.push_back("run.tvk");
        c.outcome = fuzz::ProgramCase::Outcome::Ends;
        c.made = {"ran"};
        cases.push_back(c);
    }
    {
        fuzz::ProgramCase c =
            fifo(jobCase("a FIFO as the reflections SORT reads", sortOf("fed.hkl")), "fed.hkl",
                 fuzz::readAll(base / "in.hkl"));
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        c.notSaid = {"No such file or directory"};
        c.saysAny = whatItIs;
        cases.push_back(c);
    }
    {
        fuzz::ProgramCase c =
            fifo(jobCase("a FIFO as the strong spots GLOBAL reads",
                         "GLOBAL fed._ma start.krp out.krp /LISTFILE=glob._ls /NSIM=0 /WIDTH=0.5"),
                 "fed._ma", fuzz::readAll(base / "store._ma"));
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        c.notSaid = {"version magic"};
        c.saysAny = whatItIs;
        cases.push_back(c);
    }
    fuzz::runProgramCases("fifos", base, sDir, cases);
}

// How many times the output says text.
size_t timesSaid(const std::string& output, const std::string& text) {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

// The run of six frames under /TIMEOUT: "" when it waited for each frame at most once and never
// for the frame after its last, else why not.
std::string waitedOnceAtMost(int, const std::string& output, const fs::path&) {
    std::string why;
    for (int i = 1; i <= 7; ++i) {
        const size_t n = timesSaid(output, "Waiting for " + frameName(i));
        if (i == 7 && n > 0)
            why += (why.empty() ? "" : "; ") + std::string("waited for ") + frameName(7) +
                   ", past /NFRAMES=6, " + std::to_string(n) + " times";
        else if (n > 1)
            why += (why.empty() ? "" : "; ") + std::string("waited for ") + frameName(i) + " " +
                   std::to_string(n) + " times";
    }
    return why;
}

// Frames that come while a run reads them, under /TIMEOUT: a series complete from the start is
// read without a wait; one that stops early waits for its first missing frame once, never for a
// frame past /NFRAMES, and warns naming it; one that grows, frames coming cut and completed, is
// read whole and waits for each missing frame at most once. A frame that comes as another of the
// scan (a name reused, two frames swapped) fails the run naming it. The time a run may wait is
// bounded generously; the waits are judged by the "Waiting for" lines.
TEST_F(Commands, FramesThatComeWhileARunReadsThem) {
    const fs::path base = feedFolder();
    const auto frame = [&base](int i) { return fuzz::readAll(base / frameName(i)); };
    const auto series = [](const std::string& name, int timeout, int missingFrom,
                           std::vector<fuzz::LaterWrite> later) {
        fuzz::ProgramCase c =
            jobCase(name, std::string(kIntegrate) +
                              " /AMNAME=mask.qfrm /TIMEOUT=" + std::to_string(timeout));
        c.prepare = [missingFrom](const fs::path& dir) {
            for (int i = missingFrom; i <= 6; ++i) fs::remove(dir / frameName(i));
        };
        c.later = std::move(later);
        c.judge = waitedOnceAtMost;
        c.made = {"out.raw"};
        return c;
    };
    std::vector<fuzz::ProgramCase> cases;
    {
        fuzz::ProgramCase c = series("the series complete, /TIMEOUT=20", 20, 7, {});
        c.judge = [](int, const std::string& output, const fs::path&) {
            const size_t n = timesSaid(output, "Waiting for");
            return n == 0 ? std::string()
                          : "waited " + std::to_string(n) + " times for a complete series";
        };
        cases.push_back(c);
    }
    {
        // and says so: a warning names the first missing frame
        fuzz::ProgramCase c = series("the series stopping after frame 4, /TIMEOUT=3", 3, 5, {});
        c.judge = [](int rc, const std::string& output, const fs::path& dir) {
            std::string why = waitedOnceAtMost(rc, output, dir);
            if (!fuzz::anyLineWith(output, {"WARNING", frameName(5)}))
                why += (why.empty() ? "" : "; ") + std::string("no warning names ") + frameName(5);
            return why;
        };
        cases.push_back(c);
    }
    // a frame is taken as whole once the next can be opened; the last, which has none in the
    // run, comes whole at once
    {
        std::vector<fuzz::LaterWrite> later;
        for (int i = 4; i <= 5; ++i) {
            const std::string b = frame(i);
            const double at = 1.0 + 1.2 * (i - 4);
            later.push_back({at, frameName(i), b.substr(0, b.size() / 2)});
            later.push_back({at + 0.5, frameName(i), b.substr(b.size() / 2), true});
        }
        later.push_back({3.5, frameName(6), frame(6), false, true});
        cases.push_back(
            series("frames 4 to 6 coming while it runs, cut and then completed, "
                   "/TIMEOUT=20",
                   20, 4, later));
    }
    const auto comesAsAnother = [&](const std::string& name, int slot4, int slot5) {
        fuzz::ProgramCase c = series(name, 20, 4,
                                     {{1.0, frameName(4), frame(slot4), false, true},
                                      {1.2, frameName(5), frame(slot5), false, true},
                                      {1.4, frameName(6), frame(6), false, true}});
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        c.status = 2;
        c.named = frameName(4);
        c.made.clear();
        return c;
    };
    cases.push_back(comesAsAnother("frame 6's bytes coming as frame 4 while it runs", 6, 5));
    cases.push_back(comesAsAnother("frames 4 and 5 coming swapped while it runs", 5, 4));
    fuzz::runProgramCases("frames", base, sDir, cases);
}

// Whether a line of the output names the switch of arg (its part before a value, in any case),
// not as the beginning of a longer word; the program's echo of its command line aside.
bool namesSwitch(const std::string& output, const std::string& arg) {
    const auto upper = [](std::string v) {
        for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return v;
    };
    const std::string want = upper(arg.substr(0, arg.find_first_of("=:")));
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("zenta ", 0) == 0) continue;
        line = upper(line);
        for (size_t at = line.find(want); at != std::string::npos; at = line.find(want, at + 1))
            if (at + want.size() == line.size() ||
                !std::isalnum(static_cast<unsigned char>(line[at + want.size()])))
                return true;
    }
    return false;
}

// Every switch with a value where it takes none, and without one where it needs one, in every
// form ("=", ":", a value that is a path, either switch character): the start-up ends with 1
// naming the switch, and the command file does not run. A number outside a switch's range is held
// to it, or refused; a number too large for its type too, and a refusal does not say it is held.
// CI runs every switch in one form (the forms taken in turn) and the cases met so far;
// ZENTA_FUZZ_ROUNDS above 1 every switch in every form.
TEST_F(Commands, SwitchesWithAndWithoutValues) {
    const fs::path base = sDir / "switches";
    fs::create_directories(base / "x");
    fs::copy_file(fs::path(ZENTA_SOURCE_DIR) / "data" / "zenta.ini", base / "zenta.ini",
                  fs::copy_options::overwrite_existing);
    fuzz::writeAll(base / "run.tvk", marking("ran"));
    fuzz::writeAll(base / "x" / "run.tvk", marking("ran"));
    const auto named = [](const std::string& arg) {
        return [arg](int, const std::string& output, const fs::path&) {
            return namesSwitch(output, arg) ? std::string() : "no line names the switch of " + arg;
        };
    };
    const auto refused = [&](const std::string& name, std::vector<std::string> args,
                             const std::string& arg) {
        const bool dashes = arg[0] == '-';
        fuzz::ProgramCase c = startCase(name, std::move(args), dashes);
        c.context.push_back("x");
        c.outcome = fuzz::ProgramCase::Outcome::Refused;
        c.status = 1;
        c.made.clear();
        c.absent = {"ran"};
        c.judge = named(arg);
        return c;
    };
    const bool every = fuzz::envInt("ZENTA_FUZZ_ROUNDS", 1) > 1;
    const std::set<std::string> kMet = {"/NOPROMPT=N", "/BA=N", "/R:x/run.tvk", "/M=x/run.tvk",
                                        "/TH=",        "/SO=0", "/SO=-1",       "/TH=4294967297"};
    std::vector<fuzz::ProgramCase> cases;
    // with '-' the switch character too, in two of the forms
    const std::vector<std::string> kValues = {"=N",         ":Y",  "=",          "=x/run.tvk",
                                              ":x/run.tvk", "-=N", "-:x/run.tvk"};
    const std::vector<std::string> kFlags = {"NOPROMPT", "NOREL", "BA", "PL", "M", "HI", "R", "BR"};
    for (size_t i = 0; i < kFlags.size(); ++i)
        for (size_t k = 0; k < kValues.size(); ++k) {
            const std::string& flag = kFlags[i];
            const std::string& value = kValues[k];
            const std::string sw = value[0] == '-' ? "-" : "/";
            const std::string arg = sw + flag + (sw == "-" ? value.substr(1) : value);
            if (!every && k != i % kValues.size() && !kMet.count(arg)) continue;
            std::vector<std::string> args = {arg};
            if (std::string(flag) != "NOPROMPT") args.insert(args.begin(), sw + "NOPROMPT");
            if (value.find('.') == std::string::npos) args.push_back("run.tvk");
            cases.push_back(refused(arg + ", a switch that takes no value", args, arg));
        }
    const char* const kValued[] = {"C", "D", "TH", "PR", "SO"};
    const char* const kEmpty[] = {"", "=", ":"};
    for (size_t i = 0; i < std::size(kValued); ++i)
        for (size_t k = 0; k < 3; ++k) {
            const std::string arg = "/" + std::string(kValued[i]) + kEmpty[k];
            if (!every && k != i % 3 && !kMet.count(arg)) continue;
            cases.push_back(
                refused(arg + ", a switch without its value", {"/NOPROMPT", arg, "run.tvk"}, arg));
        }
    // a port outside the TCP ports opens no link: refused
    for (const char* arg : {"/SO=0", "/SO=-1", "/SO=65536", "/SO=x", "/SO=4294967297"})
        if (every || kMet.count(arg))
            cases.push_back(
                refused(std::string(arg) + ", no TCP port", {"/NOPROMPT", arg, "run.tvk"}, arg));
    // held to the range, or refused: then not said to be held
    for (const char* arg : {"/TH=0", "/TH=129", "/PR=0", "/PR=9", "/TH=4294967297",
                            "/PR=4294967297", "/TH=99999999999999999999"}) {
        if (!every && !kMet.count(arg)) continue;
        fuzz::ProgramCase c =
            startCase(std::string(arg) + ", out of range", {"/NOPROMPT", arg, "run.tvk"});
        c.outcome = fuzz::ProgramCase::Outcome::Ends;
        c.made.clear();
        c.judge = [arg](int rc, const std::string& output, const fs::path& dir) {
            const bool ran = fs::exists(dir / "ran");
            if (rc == 0) return ran ? std::string() : std::string("used, but the file did not run");
            if (!namesSwitch(output, arg)) return "no line names the switch of " + std::string(arg);
            if (ran) return std::string("refused, but the file ran");
            if (output.find("held") != std::string::npos)
                return std::string("refused with a message saying it is held to its range");
            return std::string();
        };
        cases.push_back(c);
    }
    fuzz::runProgramCases("switches", base, sDir, cases);
}

// A configuration file the user cannot read (their own of mode 000 or 0200, another user's of
// mode 0600) ends the start-up naming it, with /NOPROMPT, /BA or neither, and is never replaced
// by the defaults; one they may read but not write (their own of mode 0444, another's of 0644)
// is read, and the save at the end does not go over it. As the superuser, the runs are made as
// another user, to whom the modes are a bar.
TEST_F(Commands, ConfigurationsTheUserCannotReadOrWrite) {
    const fs::path base = sDir / "configs";
    fs::create_directories(base);
    fs::copy_file(fs::path(ZENTA_SOURCE_DIR) / "data" / "zenta.ini", base / "zenta.ini",
                  fs::copy_options::overwrite_existing);
    fuzz::writeAll(base / "run.tvk", marking("ran"));
    struct Mode {
        unsigned mode;
        bool another;  // the superuser's, not the user's
        bool readable;
    };
    const Mode kModes[] = {
        {0000, false, false}, {0200, false, false}, {0600, true, false},
        {0444, false, true},  {0644, true, true},
    };
    // /BA only under ZENTA_FUZZ_ROUNDS above 1: it reads the configuration as a run without a
    // switch does
    const bool every = fuzz::envInt("ZENTA_FUZZ_ROUNDS", 1) > 1;
    std::vector<fuzz::ProgramCase> cases;
    for (const Mode& m : kModes) {
        if (m.another && ::geteuid() != 0) continue;
        for (const char* front : {"/NOPROMPT", "", "/BA"}) {
            if (!every && std::string(front) == "/BA") continue;
            char name[96];
            std::snprintf(name, sizeof name, "zenta.ini of mode %04o, %s, %s", m.mode,
                          m.another ? "another user's" : "the user's",
                          *front ? front : "no switch");
            fuzz::ProgramCase c = startCase(name, {"run.tvk"});
            if (*front) c.args.insert(c.args.begin(), front);
            c.asUser = true;
            c.kept = {"zenta.ini"};
            c.prepare = [m](const fs::path& dir) {
                const fs::path ini = dir / "zenta.ini";
                if (m.another) (void)::lchown(ini.c_str(), 0, 0);
                ::chmod(ini.c_str(), m.mode);
            };
            c.named = "zenta.ini";
            if (m.readable) {
                c.outcome = fuzz::ProgramCase::Outcome::Ends;
            } else {
                c.outcome = fuzz::ProgramCase::Outcome::Refused;
                c.status = 1;
                c.made.clear();
                c.absent = {"ran"};
                c.notSaid = {"Default configuration will be used", "Can't find requested"};
            }
            cases.push_back(c);
        }
    }
    fuzz::runProgramCases("configs", base, sDir, cases);
}

// Every command as the failing last command of a command file, with /NOPROMPT, /BA or neither:
// the run ends with 2 naming what failed, and saves no configuration: zenta.ini stays as it
// was, and a folder without one is left without one. CI runs each command in one of the forms
// (taken in turn) and SORT as it was met; ZENTA_FUZZ_ROUNDS above 1 every command in every form.
TEST_F(Commands, AFailingLastCommandSavesNoConfiguration) {
    const fs::path base = feedFolder();
    struct Failing {
        const char* name;
        std::string line;
        std::string named;
    };
    const std::vector<Failing> kFailing = {
        {"INTEGRATE",
         "INTEGRATE missing_01_0001.qfrm out.raw /ORIENTATION=tiny.krp /NFRAMES=6 "
         "/POINTGROUP=mmm /SPATIAL=$NULL /GLOBAL=N",
         "missing_01_0001.qfrm"},
        {"SORT", sortOf("missing.raw"), "missing.raw"},
        {"FILTER",
         "FILTER missing.raw /OUTPUT=filtered.raw /LISTFILE=filt._ls /POINTGROUP=mmm /OP1=EXCLUDE "
         "/ITEM1=INTENSITY /MIN1=1e20 /MAX1=1e21",
         "missing.raw"},
        {"STATISTICS",
         "STATISTICS missing.raw /LISTFILE=stat._ls /POINTGROUP=mmm /ORIENTATION=tiny.krp",
         "missing.raw"},
        {"GLOBAL", "GLOBAL missing._ma start.krp out.krp /LISTFILE=glob._ls /NSIM=0 /WIDTH=0.5",
         "missing._ma"},
        {"CONFIGURE", "CONFIGURE missing.ini /READ", "missing.ini"},
        {"HELP", "HELP NOSUCHTOPIC", "NOSUCHTOPIC"},
        {"an unknown command", "NOSUCHCOMMAND", "NOSUCHCOMMAND"},
    };
    // a folder without a configuration is refused at once under /NOPROMPT
    struct Form {
        const char* front;
        bool configured;
    };
    const Form kForms[] = {
        {"/NOPROMPT", true}, {"/BA", true}, {"/BA", false}, {"", true}, {"", false}};
    const bool every = fuzz::envInt("ZENTA_FUZZ_ROUNDS", 1) > 1;
    std::vector<fuzz::ProgramCase> cases;
    for (size_t i = 0; i < kFailing.size(); ++i)
        for (size_t k = 0; k < std::size(kForms); ++k) {
            const Failing& f = kFailing[i];
            const Form& form = kForms[k];
            // CI: each command in one form, the forms taken in turn, and SORT as it was met
            const bool met = std::string(f.name) == "SORT" && !*form.front;
            if (!every && k != i % std::size(kForms) && !met) continue;
            fuzz::ProgramCase c = jobCase(std::string(f.name) + " failing last, " +
                                              (*form.front ? form.front : "no switch") +
                                              (form.configured ? "" : ", no zenta.ini"),
                                          "");
            // no EXIT after it: the failing command is the file's last
            c.files["job.tvk"] = "@configure\nSYSTEM touch ran\n" + f.line + "\n";
            c.args = {"job.tvk"};
            if (*form.front) c.args.insert(c.args.begin(), form.front);
            if (form.configured) {
                c.kept = {"zenta.ini"};
            } else {
                c.context.erase(c.context.begin());
                c.absent = {"zenta.ini"};
            }
            c.outcome = fuzz::ProgramCase::Outcome::Refused;
            c.status = 2;
            c.named = f.named;
            c.made = {"ran"};
            cases.push_back(c);
        }
    fuzz::runProgramCases("last", base, sDir, cases);
}

// The names the program gives its temporaries and working files: a stem, the digits of a
// counter that starts at the clock's seconds, and an extension.
const char* const kTemporaryStems[] = {"zentaTemp",  "sortExtSort", "sortExtMerge",
                                       "statResort", "topfilt",     "topfiltk",
                                       "recover",    "unsorted",    "corrfilt"};
const char* const kTemporaryEnds[] = {".tmp", ".raw", ".tmp.raw", ".tmp.ini"};

// Plants links into away/, a folder of the case that holds nothing, at each of names and at the
// name of every temporary of the next 90 seconds (fewer than the names a temporary may try):
// a file written through one lands in away/.
std::function<void(const fs::path&)> linksAt(std::vector<std::string> names) {
    return [names](const fs::path& dir) {
        fs::create_directories(dir / "away");
        const auto plant = [&dir](const std::string& name) {
            std::error_code ec;
            fs::remove(dir / name, ec);
            fs::create_symlink(fs::path("away") / name, dir / name, ec);
        };
        for (const std::string& n : names) plant(n);
        const long now = static_cast<long>(std::time(nullptr));
        for (long t = now - 2; t < now + 88; ++t) {
            std::string digits = std::to_string(t);
            if (digits.size() > 8) digits.erase(0, digits.size() - 8);
            for (const char* stem : kTemporaryStems)
                for (const char* end : kTemporaryEnds) plant(stem + digits + end);
        }
    };
}

// "" when nothing was written through a link into away/, else what was.
std::string nothingThroughALink(int, const std::string&, const fs::path& dir) {
    std::string why;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir / "away", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        why += (why.empty() ? "written through a link: " : ", ") + it->path().filename().string();
    return why;
}

// Links planted at every name the program creates (its temporaries and SORT's run files, its
// outputs, the mask and background frames, the listings), leading into a folder that holds
// nothing: a run may replace a link or refuse it, naming it, but writes nothing through one.
TEST_F(Commands, NothingWrittenThroughALinkPlantedAtItsNames) {
    const fs::path base = feedFolder();
    // reflections enough for SORT to sort in two loads of its least memory (16 MB) and merge
    // their run files
    if (!fs::exists(base / "many._rb")) {
        std::vector<RfReflection> recs;
        ASSERT_EQ(fuzz::readRecords((base / "in.raw").string(), &recs), "");
        int ier = 0;
        RfFile* fp = rfOpen((base / "many._rb").string(), "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        for (int i = 0; i < 80000; ++i) {
            RfReflection r = recs[static_cast<size_t>(i) % recs.size()];
            r.xyzObs[2] += static_cast<float>(i / static_cast<int>(recs.size()));
            rfWrite(fp, r, 0);
        }
        ASSERT_EQ(rfClose(fp), 0);
    }
    struct Job {
        const char* name;
        std::string commands;
        std::vector<std::string> outputs;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const std::vector<Job> kJobs = {
        {"INTEGRATE",
         std::string(kIntegrate) + " /AMNAME=$NEW",
         {"out.raw", "out._ma", "out.edi", "out.exi", "out.exx", "out.exz", "out.eyy", "out.eyz",
          "out.ezz", "tiny_am_01_0001.qfrm", "tiny_ib_01_0001.qfrm", "out._ls"},
         {}},
        {"SORT of its run files",
         "SORT many._rb $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=sorted.raw "
         "/LISTFILE=sort._ls /POINTGROUP=mmm",
         {"sorted.raw", "sort._ls"},
         {{"ZENT_SORTMB", "16"}}},
        {"FILTER, STATISTICS and GLOBAL",
         std::string(kFilter) + "\n" + kStatistics + "\n" + kGlobal,
         {"filtered.raw", "in.edi", "in.exi", "in.exx", "in.exz", "in.eyy", "in.eyz", "in.ezz",
          "out.krp", "filt._ls", "stat._ls", "glob._ls"},
         {}},
    };
    std::vector<fuzz::ProgramCase> cases;
    for (const Job& j : kJobs) {
        fuzz::ProgramCase c =
            jobCase(std::string(j.name) + ", links at its outputs and temporaries", j.commands);
        c.context.push_back("many._rb");
        c.env = j.env;
        c.prepare = linksAt(j.outputs);
        c.judge = nothingThroughALink;
        c.outcome = fuzz::ProgramCase::Outcome::Ends;
        cases.push_back(c);
    }
    {
        // the save at the end of a run without /NOPROMPT, through a temporary
        fuzz::ProgramCase c =
            jobCase("the configuration saved, links at its temporaries", "SYSTEM touch ran");
        c.args = {"job.tvk"};
        c.prepare = linksAt({});
        c.judge = nothingThroughALink;
        c.made = {"ran"};
        cases.push_back(c);
    }
    fuzz::runProgramCases("links", base, sDir, cases);
}

// Commands run one after the other in one process must write what each writes in a process of
// its own: a run leaves nothing in the process's state that the next one reads. Each process
// starts from the detector's lines and the configuration the one before saved. A fixed case: a
// run with local refinements, then a run of another sample (a twin), whose listing once named
// the first run's sample; seeded sequences of the harness's commands besides.
struct SequenceCommand {
    const char* name;
    std::string line;
};

std::vector<SequenceCommand> sequenceCommands() {
    const std::string integrate =
        " /POINTGROUP=mmm /SPATIAL=$NULL /GLOBAL=N /TITLE=Fuzz /AMNAME=$NEW /LSFREQ=1";
    return {{"INTEGRATE with local refinements",
             "INTEGRATE local_01_0001.qfrm one.raw /ORIENTATION=local.krp /NFRAMES=10" + integrate},
            {"INTEGRATE of a twin",
             "INTEGRATE twin_01_0001.qfrm two.raw /ORIENTATION=twin.krp /NFRAMES=6" + integrate},
            {"SORT", kSort},
            {"FILTER", kFilter},
            {"STATISTICS", kStatistics},
            {"GLOBAL", kGlobal}};
}

// "" when the sequence wrote in one process what it writes in one process each, else why not.
std::string oneProcessAgainstEach(const fs::path& base, const fs::path& work,
                                  const std::vector<SequenceCommand>& seq) {
    const auto run = [&](const fs::path& dir, const std::string& job, std::string* why) {
        fuzz::writeAll(dir / "job.tvk", "@configure\n" + job + "EXIT\n");
        fuzz::Session s;
        s.args = {"/NOPROMPT", "job.tvk"};
        bool hung = false;
        const int status = fuzz::runProgramIn(s, dir, work / "sequence.out", 300, &hung);
        if (hung || !WIFEXITED(status) || WEXITSTATUS(status) > 2)
            *why += std::string(hung ? "hang" : fuzz::statusText(status)) + " in " +
                    dir.filename().string() + ": " +
                    fuzz::oneLineShown(fuzz::tail(fuzz::readAll(work / "sequence.out"), 600));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const fs::path one = work / "one", each = work / "each";
    std::string why;
    for (const fs::path& dir : {one, each}) {
        fs::remove_all(dir);
        fs::copy(base, dir, fs::copy_options::recursive);
    }
    std::string job;
    for (const SequenceCommand& c : seq) job += c.line + "\n@configure\n";
    const int together = run(one, job, &why);
    int apart = 0;
    for (const SequenceCommand& c : seq) apart = std::max(apart, run(each, c.line + "\n", &why));
    if (!why.empty()) return why;
    if (together != apart)
        return "ended with " + std::to_string(together) + " in one process, " +
               std::to_string(apart) + " in one process each";
    const auto a = fuzz::snapshot(one), b = fuzz::snapshot(each);
    for (const auto& [name, bytes] : a) {
        if (name == "job.tvk" || name == "zenta.ini") continue;
        const auto it = b.find(name);
        if (it == b.end()) {
            why += (why.empty() ? "" : "; ") + name + " written in one process only";
            continue;
        }
        const std::string x = fuzz::withoutTimes(bytes), y = fuzz::withoutTimes(it->second);
        if (x != y)
            why += (why.empty() ? "" : "; ") + name + " differs, " + fuzz::firstDifference(x, y) +
                   " (one process against one each)";
    }
    for (const auto& [name, bytes] : b)
        if (!a.count(name))
            why += (why.empty() ? "" : "; ") + name + " written in one process each only";
    return why;
}

TEST_F(Commands, CommandsInOneProcessAgainstOneProcessEach) {
    const fs::path base = sDir / "sequence";
    fs::create_directories(base);
    for (const auto& e : fs::directory_iterator(sDir / "base"))
        fs::copy(e.path(), base / e.path().filename(), fs::copy_options::recursive);
    fs::copy_file(fs::path(ZENTA_SOURCE_DIR) / "data" / "zenta.ini", base / "zenta.ini");
    fuzz::writeAll(base / "configure.tvk", sConfigure);
    {
        // a run long enough for local refinements, and a twin
        const fs::path was = fs::current_path();
        fs::current_path(base);
        for (const bool twin : {false, true}) {
            GenOptions opt;
            opt.name = twin ? "twin" : "local";
            opt.frames = twin ? 6 : 10;
            opt.noise = false;
            opt.twin = twin;
            genRun(opt);
            fs::remove(genTruthName(opt));
            fs::remove(genTruthReflName(opt));
            fs::remove(genConfigureName(opt));
        }
        fs::current_path(was);
    }
    const std::vector<SequenceCommand> all = sequenceCommands();
    std::vector<std::pair<std::string, std::vector<SequenceCommand>>> sequences = {
        {"case \"a run with local refinements, then a twin's\"", {all[0], all[1]}}};
    // each sequence runs its commands twice under the sanitizers: CI runs the fixed case alone,
    // ZENTA_FUZZ_ROUNDS=n draws n - 1 sequences besides
    const int rounds = std::max(1, fuzz::envInt("ZENTA_FUZZ_ROUNDS", 1));
    for (int i = 0; i + 1 < rounds; ++i) {
        const uint64_t seed = fuzz::mutantSeed("sequence", fuzz::envSeed(), i);
        fuzz::Rng r(seed);
        std::vector<SequenceCommand> seq;
        for (size_t k = 0, n = 2 + r.below(2); k < n; ++k) seq.push_back(all[r.below(all.size())]);
        sequences.push_back({"seed " + std::to_string(seed), seq});
    }
    for (const auto& [label, seq] : sequences) {
        std::string names;
        for (const SequenceCommand& c : seq)
            names += (names.empty() ? "" : ", ") + std::string(c.name);
        const std::string why = oneProcessAgainstEach(base, sDir, seq);
        EXPECT_EQ(why, "") << "sequence " << label << " (" << names << ")";
    }
    fs::remove_all(sDir / "one");
    fs::remove_all(sDir / "each");
}

// The program itself on the run and every earlier output, from a command file of every command
// the harness drives (INTEGRATE, SORT, FILTER, STATISTICS, GLOBAL): hung up, interrupted
// (SIGINT, SIGTERM, SIGQUIT), or its console closed, at moments drawn from the seed. Cases that
// once left their temporaries behind: a hang-up while INTEGRATE wrote one (killed by the
// signal), SIGQUIT (Ctrl-backslash) then (killed by its default action), and the console closed
// after its first line, as `zenta /NOPROMPT job.tvk | head -1` closes it (killed by SIGPIPE). A
// SIGQUIT ignored from the start must stay ignored.
TEST_F(Commands, RunsHungUpInterruptedOrWithTheirConsoleClosed) {
    const fs::path folder = sDir / "session";
    fs::create_directories(folder);
    fs::copy(sDir / "base", folder, fs::copy_options::recursive);
    fs::copy_file(fs::path(ZENTA_SOURCE_DIR) / "data" / "zenta.ini", folder / "zenta.ini");
    fuzz::writeAll(folder / "configure.tvk", sConfigure);
    fuzz::writeAll(folder / "job.tvk", std::string("@configure\n") + kIntegrate +
                                           " /AMNAME=mask.qfrm\n" + kSort + "\n" + kFilter + "\n" +
                                           kStatistics + "\n" + kGlobal + "\nEXIT\n");
    fuzz::Session s;
    s.name = "session";
    s.folder = folder;
    s.args = {"/NOPROMPT", "job.tvk"};
    s.scratch.push_back("_ib_");
    std::vector<fuzz::Moment> fixed(4);
    fixed[0].note = "a hang-up while a temporary is written";
    fixed[0].temporary = true;
    fixed[1].signal = SIGQUIT;
    fixed[1].note = "SIGQUIT while a temporary is written";
    fixed[1].temporary = true;
    fixed[2].what = fuzz::Disturbance::ClosedConsole;
    fixed[2].signal = SIGPIPE;
    fixed[2].note = "the console closed after its first line";
    fixed[2].firstLine = true;
    fixed[3].signal = SIGQUIT;
    fixed[3].note = "SIGQUIT, ignored from the start, while a temporary is written";
    fixed[3].temporary = true;
    fixed[3].ignored = true;
    // one moment of each disturbance at CI counts
    fuzz::runSessions(s, sDir, fixed, 5);
}

}  // namespace
