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
// closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
                      {"tiny", "mask", "out"}, {"INTCMD"},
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
// refused wherever it is met.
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
    switch (r.below(5)) {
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
    if (!m.mustFail.empty()) m.named = later;
    if (width.empty()) {
        m.file = later;
        m.bytes = bytes;
    } else {
        m.file = frameName(1);
        m.bytes = fuzz::withItem(bases.at(frameName(1)), "RANGE  :", width);
        m.more = {{later, bytes}};
    }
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

// The program itself on the run and every earlier output, from a command file of every command
// the harness drives (INTEGRATE, SORT, FILTER, STATISTICS, GLOBAL): hung up, or its console
// closed, at moments drawn from the seed. Cases that once left their temporaries behind: a
// hang-up while INTEGRATE wrote one (killed by the signal), and the console closed after its
// first line, as `zenta /NOPROMPT job.tvk | head -1` closes it (killed by SIGPIPE).
TEST_F(Commands, RunsHungUpOrWithTheirConsoleClosed) {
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
    std::vector<fuzz::Moment> fixed(2);
    fixed[0].what = fuzz::Disturbance::Hangup;
    fixed[0].note = "a hang-up while a temporary is written";
    fixed[0].temporary = true;
    fixed[1].what = fuzz::Disturbance::ClosedConsole;
    fixed[1].note = "the console closed after its first line";
    fixed[1].firstLine = true;
    fuzz::runSessions(s, sDir, fixed, 2);
}

}  // namespace
