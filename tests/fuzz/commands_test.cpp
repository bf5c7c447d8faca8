// Mutants of the inputs of whole commands, run in process as a command file runs them: SORT,
// FILTER and STATISTICS on a reflection file, SORT and FILTER of a modulated file to every
// output form, GLOBAL on a strong-spot store and a parameter file, INTEGRATE on a run of six
// small frames (the first three damaged) with its parameter file and active-pixel mask, and on
// the same run with a header item of its first frame changed (the width that decides which
// frames each pass reads) and a later frame damaged at once. Every output an earlier run left is
// in place, so a failing command that replaces one fails the mutant.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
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
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/fuzz/fuzz_harness.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/thr_lib.h"

namespace fs = std::filesystem;
using fuzz::Input;
using fuzz::Target;

namespace {

void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int, int,
                int) {}
void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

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
        xformSetBoxFactorSource(intsGetBoxFactor);
        bgfSetFrameInfoSource(intsGetFrameInfo);
        zentPoolInit();
        physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
        globlsSetConfigSource(cfgcmdGetAsReal);
        statSetClientSenders(quietHisto, quietCover);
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
};

fs::path Commands::sOld, Commands::sDir;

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

TEST_F(Commands, Global) {
    const Target t = target("global", {{"store._ma", true}, {"start.krp", false}}, {"out.krp"},
                            {"MA", "KRP", "GLCMD"}, kGlobal, globCmd);
    // mutants that failed once: a record cut out of the store, the next ones read from the
    // wrong offset (an angle of 7.5e22); a record and a part doubled, the next ones read from
    // the wrong offset as records of the oldest layout; a blank of ORT3 turned into a digit,
    // which makes the row "0 -5.88e-02 0" and the orientation singular
    const std::vector<uint64_t> kRegressions = {128865219425242ull, 225230573835521ull,
                                                198493955198880ull};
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

std::string frameName(int i) {
    return "tiny_01_000" + std::to_string(i) + ".qfrm";
}

// Whether a run reads the numbers of a header item of a frame: the scan of its first frame, and
// every frame's scale and step, which must agree with the first.
bool readsItem(const std::string& frame, const std::string& item) {
    if (item == "LINEAR :" || item == "INCREME:") return true;
    return frame == frameName(1) && (item == "START  :" || item == "RANGE  :");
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
TEST_F(Commands, OutputsUnderAFileSizeLimit) {
    struct Run {
        Target t;
        std::vector<fuzz::Case> cases;
    };
    std::vector<Run> runs;
    {
        Target t = target("sort-limit", {{"in.raw", false}}, {"sorted.raw"}, {}, kSort, sortCmd);
        runs.push_back({t, {}});
    }
    {
        Target t =
            target("filter-limit", {{"in.raw", false}}, {"filtered.raw"}, {}, kFilter, filtCmd);
        runs.push_back({t, {}});
    }
    {
        Target t = target("statistics-limit", {{"in.raw", false}}, {"in.e", "tiny.krp"}, {},
                          kStatistics, statCmd);
        runs.push_back({t,
                        {{"plot files under a limit of 100 bytes",
                          {{"in.raw", base("in.raw")}},
                          "plot files under a limit",
                          "in.exx",
                          100}}});
    }
    {
        Target t = target("global-limit", {{"store._ma", true}, {"start.krp", false}}, {"out.krp"},
                          {}, kGlobal, globCmd);
        // its parameter file is smaller than the limit: only the listing is cut (one run's
        // listing here is shorter than the 4 KB the larger one was cut at)
        runs.push_back({t,
                        {{"the listing under a limit of 2048 bytes",
                          {{"store._ma", base("store._ma")}},
                          "the listing under a limit",
                          "glob._ls",
                          2048}}});
    }
    {
        Target t = target("integrate-limit",
                          {{"tiny_01_0001.qfrm", true}, {"tiny.krp", false}, {"mask.qfrm", true}},
                          {"tiny", "mask", "out"}, {},
                          std::string(kIntegrate) + " /AMNAME=mask.qfrm", intCmd);
        t.scratch.push_back("_ib_");
        t.seconds = 60;
        // the initial background, the largest file, is written first: every limit cuts it
        runs.push_back({t, {}});
    }
    for (Run& r : runs) {
        r.t.limits = 4;
        fuzz::runTarget(r.t, sDir, 0, {}, r.cases);
    }
}

}  // namespace
