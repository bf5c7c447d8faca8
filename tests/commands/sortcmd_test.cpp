#include "commands/sortcmd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "shell/ini_lib.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/commands/cmd_test_util.h"
#include "tests/shell/console_capture.h"
#include "tests/shell/temp_dir.h"
#include "tests/shell/text_file.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace fs = std::filesystem;

namespace {

int socmdCode(int n) {
    return (2040 << 16) | n;
}

// One single-component spot per id, all alike but for their peak sums, which name them: a
// stable sort keeps them in the order the sort was given its inputs.
// A batch number given with an id replaces the 1 every spot has.
void writeSpots(const std::string& name, const std::vector<int>& ids,
                const std::map<int, int>& batches = {}) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier);
    ASSERT_NE(fp, nullptr) << name;
    for (int id : ids) {
        RfReflection r;
        r.iHKLs = HKLs(1, 2, 3, 0, 0, 0);
        r.iBatNo = batches.count(id) ? batches.at(id) : 1;
        r.xyzObs[2] = 1.0f;
        r.fI = 10.0f;
        r.fSigma = 1.0f;
        r.fPkFrac = 1.0f;
        r.iComponentNum = 1;
        r.iPkSum = id;
        rfWrite(fp, r, 0);
    }
    ASSERT_EQ(rfClose(fp), 0);
}

size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
}

class Sort : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = enterTempDir("sortcmd_test", &sOld);
        symmInit();
        zentPoolInit();
        sDefaults = poolValues();
        writeSpots("a.raw", {1});
        writeSpots("b.raw", {2});
        writeSpots("c.raw", {3});
        writeSpots("z.raw", {4});
    }
    static void TearDownTestSuite() {
        listClose();
        std::freopen("/dev/null", "r", stdin);
        leaveTempDir(sOld, sDir);
    }
    void SetUp() override {
        for (const auto& [key, val] : sDefaults) {
            const size_t blank = key.find(' ');
            setValue(key.substr(0, blank), key.substr(blank + 1), val);
        }
        setValue("CONFIGURE", "$1", "saved.ini");
        setValue("SORT", "/LISTFILE", "sort._ls");
        setValue("SORT", "/POINTGROUP", "m-3m");
        listSetNoPrompt(false);
        trovResetInternal();
        trovResetCmdStack();
        fs::remove("saved.ini");
        fs::remove("out.raw");
        fs::remove("sort._ls");
    }
    void TearDown() override { listClose(); }

    // One command line through the reader and the handler, as the command step runs it.
    int run(const std::string& line, bool bScript) {
        return runCommandLine(line, bScript, "SORT", sortCmd, &mTyped);
    }

    // The error a script line raises, or "<none>".
    std::string fails(const std::string& line, int* code) {
        return errorOf([&] { run(line, true); }, code);
    }

    static fs::path sOld, sDir;
    static std::map<std::string, std::string> sDefaults;
    CmdCommand mTyped;
};

fs::path Sort::sOld, Sort::sDir;
std::map<std::string, std::string> Sort::sDefaults;

// ---- The request: "@" list files -----------------------------------------------------------

TEST_F(Sort, ListFilesExpandInPlaceLineByLine) {
    writeSpots("  b2.raw", {5});
    // the longest line a list takes: a path of 1023 characters
    std::string longPath;
    while (longPath.size() + 5 < 1023) longPath += "./";
    longPath.resize(1023 - 5, '/');
    longPath += "c.raw";
    struct Case {
        const char* what;
        std::vector<std::string> inlist;
        std::string listText;  // of more.lis
        std::vector<int> want;
    };
    const Case kCases[] = {
        {"no list files", {"a.raw", "z.raw"}, "", {1, 4}},
        {"blank lines skipped",
         {"a.raw", "@more.lis", "z.raw"},
         "b.raw\n\n   \nc.raw\n",
         {1, 2, 3, 4}},
        {"leading blanks of a name kept", {" \t@more.lis"}, "  b2.raw\r\n", {5}},
        {"last line without a line end", {"@more.lis"}, "b.raw\nc.raw", {2, 3}},
        {"a line of 1023 is read whole", {"@more.lis"}, longPath + "\r\nz.raw\n", {3, 4}},
        {"only blank lines", {"@more.lis"}, "\n \t\n", {}},
        {"names in a list are not lists", {"@more.lis"}, "a.raw\n", {1}},
    };
    for (const Case& c : kCases) {
        writeFile("more.lis", c.listText);
        fs::remove("out.raw");
        SampCompound s;
        xrayc::XCVector<int> map(8, 0);
        map = 1;
        s.initSampleMap(1, map, std::vector<int>(8, 0),
                        std::vector<SymmPointGroup>(8, symmGetByName("m-3m")),
                        std::vector<int>(8, 0), std::vector<int>(8, 0), std::vector<int>(8, 1));
        HKLs::hklSetSampCompound(&s);
        try {
            sortReq("T", c.inlist, "*.raw", "out.raw", "*.raw", &s);
        } catch (const xrayc::XCErr& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
        HKLs::hklSetSampCompound(nullptr);
        EXPECT_EQ(idsIn("out.raw"), c.want) << c.what;
    }
}

TEST_F(Sort, AListNameWithoutExtensionTakesTheInputDefault) {
    writeFile("more.raw", "b.raw\n");
    sortReq("T", {"@more"}, "*.raw", "out.raw", "*.raw", nullptr);
    EXPECT_EQ(idsIn("out.raw"), std::vector<int>({2}));
}

TEST_F(Sort, AnUnopenableListFailsBeforeAnyOutput) {
    listOpen("req._ls", "", true);
    try {
        sortReq("My title", {"a.raw", "@runs.lis"}, "*.raw", "out.raw", "*.raw", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), socmdCode(5));
        const std::string what = e.what();
        EXPECT_TRUE(contains(what, "Can't open indirect list of files for sort: @runs.lis: "))
            << what;
        // the list file's own reason follows
        EXPECT_GT(what.size(), what.find("@runs.lis: ") + 11) << what;
    }
    EXPECT_FALSE(fs::exists("out.raw"));
    listClose();
    const std::string listing = readFile("req._ls");
    EXPECT_TRUE(contains(listing, "Sorting Reflection File =============================="))
        << listing;
    EXPECT_TRUE(contains(listing, "\nMy title\n")) << listing;
}

// A NUL byte cut a name there and the file of the cut name was sorted ("b.raw" of
// "b.raw<NUL>.old"): a list line holding one is refused naming the list and the line, before
// any output.
TEST_F(Sort, AListLineHoldingANulByteFailsBeforeAnyOutput) {
    using namespace std::string_literals;
    struct Case {
        std::string listText;
        const char* where;
    };
    const Case kCases[] = {
        {"a.raw\nb.raw\0.old\n"s, "@more.lis: line 2: NUL byte in column 6"},
        {"\0\n"s, "@more.lis: line 1: NUL byte in column 1"},
        {"a.raw\r\n  \0"s, "@more.lis: line 2: NUL byte in column 3"},
    };
    for (const Case& c : kCases) {
        writeFile("more.lis", c.listText);
        fs::remove("out.raw");
        try {
            sortReq("T", {"z.raw", "@more.lis"}, "*.raw", "out.raw", "*.raw", nullptr);
            ADD_FAILURE() << "no error: " << c.where;
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), socmdCode(6)) << c.where;
            EXPECT_TRUE(
                contains(e.what(), "Error reading indirect list of files for sort: "s + c.where))
                << e.what();
        }
        EXPECT_FALSE(fs::exists("out.raw")) << c.where;
    }
}

// A longer line lost its end without a message, and the file of the cut name was sorted: it is
// refused naming the list and the line, before any output.
TEST_F(Sort, AListLineLongerThanTheReaderTakesFailsBeforeAnyOutput) {
    std::string cutAt1023(1023 - 5, '/');
    cutAt1023 += "c.raw";
    writeFile("more.lis", "a.raw\n" + cutAt1023 + ".old\nb.raw\n");
    fs::remove("out.raw");
    try {
        sortReq("T", {"z.raw", "@more.lis"}, "*.raw", "out.raw", "*.raw", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), socmdCode(6)) << e.what();
        EXPECT_TRUE(contains(e.what(),
                             "Error reading indirect list of files for sort: @more.lis: line 2: "))
            << e.what();
        EXPECT_TRUE(contains(e.what(), "line longer than 1023 characters")) << e.what();
    }
    EXPECT_FALSE(fs::exists("out.raw"));
}

// A list that opens but cannot be read (a folder) is refused naming the list and the line.
TEST_F(Sort, AnUnreadableListNamesTheListAndTheLine) {
    fs::create_directory("folder.lis");
    fs::remove("out.raw");
    try {
        sortReq("T", {"z.raw", "@folder.lis"}, "*.raw", "out.raw", "*.raw", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), socmdCode(6)) << e.what();
        EXPECT_TRUE(contains(
            e.what(), "Error reading indirect list of files for sort: @folder.lis: line 1: "))
            << e.what();
    }
    EXPECT_FALSE(fs::exists("out.raw"));
}

// ---- The command ------------------------------------------------------------------------

TEST_F(Sort, InputsStopAtTheFirstBlankOrNullName) {
    struct Case {
        std::vector<std::string> args;  // $1, $2, ...
        std::vector<int> want;
    };
    const Case kCases[] = {
        {{"a.raw", "", "c.raw"}, {1}},
        {{"a.raw", "b.raw", " \t", "c.raw"}, {1, 2}},
        {{"a.raw", "$Nul", "c.raw"}, {1}},
        {{"$nULL", "b.raw"}, {}},
        {{"z.raw", "c.raw", "b.raw", "a.raw"}, {4, 3, 2, 1}},
    };
    for (const Case& c : kCases) {
        for (int j = 1; j <= 10; ++j) setValue("SORT", std::string("$") + "0123456789A"[j], "");
        for (size_t j = 0; j < c.args.size(); ++j)
            setValue("SORT", "$" + std::to_string(j + 1), c.args[j]);
        setValue("SORT", "/OUTPUT", "out.raw");
        EXPECT_EQ(run("SORT", true), 0);
        EXPECT_EQ(idsIn("out.raw"), c.want) << c.args[0];
    }
}

TEST_F(Sort, TypedArgumentsRunListSaveAndPrefill) {
    setValue("INTEGRATE", "$2", "run1.raw,run2.raw");
    fs::remove("run1._ls");
    const std::string line =
        "SORT z.raw a.raw $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=out.raw "
        "/LISTFILE=$log /TITLE=\"Cell 7\" /SMAP=1 /POINTGROUP=\"2/m\"";
    EXPECT_EQ(run(line, true), 0);
    // z.raw's spot comes first: the stable sort kept the input order
    EXPECT_EQ(idsIn("out.raw"), std::vector<int>({4, 1}));
    listClose();
    const std::string listing = readFile("run1._ls");
    EXPECT_TRUE(contains(listing, "!===================================================="))
        << listing;
    EXPECT_TRUE(contains(listing, "Sorting input files:")) << listing;
    EXPECT_TRUE(contains(listing, "\nCell 7\n")) << listing;
    // the configuration was saved before the sort, with SORT's values but not the pre-fills
    const std::string ini = readFile("saved.ini");
    EXPECT_TRUE(contains(ini, "SORTTITLE=Cell 7")) << ini;
    EXPECT_FALSE(contains(ini, "Statistics from [")) << ini;
    for (const char* cmd : {"FILTER", "STATISTICS"}) {
        EXPECT_EQ(value(cmd, "$1"), "out.raw") << cmd;
        EXPECT_EQ(value(cmd, "/LISTFILE"), "run1._ls") << cmd;
        EXPECT_EQ(value(cmd, "/POINTGROUP"), "2/m") << cmd;
        EXPECT_EQ(value(cmd, "/SMAP"), "1") << cmd;
    }
    EXPECT_EQ(value("FILTER", "/TITLE"), "Filter [Cell 7]");
    EXPECT_EQ(value("STATISTICS", "/TITLE"), "Statistics from [Cell 7]");
}

// FILTER and STATISTICS take titles longer than the sort's ("Filter [...]", "Statistics from
// [...]") and the listing "$LOG" names: a sort whose hand-ons the configuration file could not
// hold replaced its output and only then was refused, leaving those entries half changed. It
// is refused before its listing, its output or the configuration is written; the longest that
// fits goes round the configuration file whole.
TEST_F(Sort, AValueHandedOnThatTheConfigurationCannotHoldIsRefusedBeforeAnyOutput) {
    // a line holds 1023 characters: "STATTITLE=Statistics from [" + title + "]"
    const size_t kTitle = 1023 - 10 - 18;
    // and "FILTLISTNAME=" + the INTEGRATE output's name with "._ls" for ".raw"
    const size_t kLog = 1023 - 13;
    struct Case {
        size_t title;
        size_t log;  // the length of INTEGRATE's output, "$LOG" the listing; 0: none
        const char* refusedBy;
    };
    const Case kCases[] = {
        {kTitle, 0, nullptr},
        {kTitle + 1, 0, "STATISTICS"},
        {1023 - 10 - 9, 0, "STATISTICS"},  // the longest FILTER's own title takes
        {1023 - 10 - 9 + 1, 0, "FILTER"},
        {1023 - 10, 0, "FILTER"},  // the longest SORT's own title takes
        {5, kLog, nullptr},
        {5, kLog + 1, "FILTER"},
    };
    const std::string nulls = " $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL";
    for (const Case& c : kCases) {
        SetUp();
        const std::string what =
            "title " + std::to_string(c.title) + ", listing " + std::to_string(c.log);
        // an earlier sort's output, listing and configuration
        ASSERT_EQ(run("SORT a.raw" + nulls + " /OUTPUT=out.raw", true), 0) << what;
        listClose();
        std::string listing = "sort._ls";
        if (c.log > 0) {
            const std::string out = longPath(c.log, ".raw");
            listing = out.substr(0, out.size() - 4) + "._ls";
            setValue("INTEGRATE", "$2", out);
            setValue("SORT", "/LISTFILE", "$LOG");
        }
        const auto before = filesHere();
        const auto poolBefore = poolValues();
        const std::string title(c.title, 't');
        const std::string line = "SORT b.raw" + nulls + " /TITLE=\"" + title + "\"";
        if (c.refusedBy) {
            int code = 0;
            const std::string error = fails(line, &code);
            EXPECT_EQ(code, socmdCode(8)) << what << ": " << error;
            EXPECT_TRUE(contains(error, "Can't pre-fill " + std::string(c.refusedBy) +
                                            " with the values of this sort: "))
                << what << ": " << error;
            EXPECT_TRUE(contains(error, "longer than a line of the configuration file takes"))
                << what << ": " << error;
            EXPECT_TRUE(filesHere() == before) << what << ": a file was written";
            if (c.log > 0) {
                EXPECT_FALSE(fs::exists(listing)) << what;
            }
            auto poolAfter = poolValues();
            for (const auto& [key, v] : poolBefore) {
                if (key.rfind("FILTER ", 0) == 0 || key.rfind("STATISTICS ", 0) == 0) {
                    EXPECT_TRUE(poolAfter[key] == v) << what << " " << key;
                }
            }
            continue;
        }
        ASSERT_EQ(run(line, true), 0) << what;
        EXPECT_EQ(idsIn("out.raw"), std::vector<int>({2})) << what;
        listClose();
        EXPECT_TRUE(contains(readFile(listing), "Sorting input files:")) << what;
        EXPECT_EQ(value("STATISTICS", "/TITLE"), "Statistics from [" + title + "]") << what;
        EXPECT_EQ(value("FILTER", "/LISTFILE"), listing) << what;
        iniWrite("after.ini", "");
        const std::string ini = readFile("after.ini");
        const std::string longest =
            c.log > 0 ? iniLine(ini, "FILTLISTNAME") : iniLine(ini, "STATTITLE");
        EXPECT_EQ(longest.size(), 1023u) << what;
        // read back whole
        setValue("STATISTICS", "/TITLE", "x");
        setValue("FILTER", "/LISTFILE", "x");
        iniRead("after.ini", "");
        EXPECT_EQ(value("STATISTICS", "/TITLE"), "Statistics from [" + title + "]") << what;
        EXPECT_EQ(value("FILTER", "/LISTFILE"), listing) << what;
        fs::remove("after.ini");
    }
}

TEST_F(Sort, MergeOnlyMergesWithoutAModel) {
    for (const char* merge : {"Y", "N"}) {
        setValue("SORT", "$1", "a.raw");
        setValue("SORT", "$2", "$NULL");
        setValue("SORT", "/OUTPUT", "out.raw");
        setValue("SORT", "/MERGEONLY", merge);
        EXPECT_EQ(run("SORT", true), 0);
        listClose();
        const std::string listing = readFile("sort._ls");
        const bool merged = *merge == 'Y';
        EXPECT_EQ(contains(listing, "Merging input files"), merged) << merge;
        EXPECT_EQ(contains(listing, "Sorting input files:"), !merged) << merge;
        fs::remove("sort._ls");
    }
}

TEST_F(Sort, AFailedRunKeepsTheEarlierOutputAndLeavesNoTemporary) {
    // the binary form holds a batch number the long text form cannot
    writeSpots("big._rb", {5, 6}, {{6, 20000}});
    writeSpots("cut.raw", {7, 8});
    {
        std::ofstream out("cut.raw", std::ios::app);
        out << "this is no reflection record\n";
    }
    struct Case {
        const char* what;
        const char* merge;
        std::vector<std::string> in;
    };
    const Case kCases[] = {
        {"sort, a spot the output refuses", "N", {"big._rb"}},
        {"sort of two, a spot the output refuses", "N", {"a.raw", "big._rb"}},
        {"merge, a spot the output refuses", "Y", {"a.raw", "big._rb"}},
        {"merge, an input damaged after its first spot", "Y", {"a.raw", "cut.raw"}},
    };
    for (const Case& c : kCases) {
        setValue("SORT", "$1", "b.raw");
        setValue("SORT", "$2", "c.raw");
        setValue("SORT", "$3", "$NULL");
        setValue("SORT", "/OUTPUT", "out.raw");
        setValue("SORT", "/MERGEONLY", "N");
        ASSERT_EQ(run("SORT", true), 0);
        ASSERT_EQ(idsIn("out.raw"), std::vector<int>({2, 3}));
        // the configuration is saved and the listing written before the sort starts
        const auto before = filesHere({"sort._ls", "saved.ini"});

        for (size_t i = 0; i < c.in.size(); ++i)
            setValue("SORT", "$" + std::to_string(i + 1), c.in[i]);
        setValue("SORT", "$" + std::to_string(c.in.size() + 1), "$NULL");
        setValue("SORT", "/MERGEONLY", c.merge);
        int code = 0;
        EXPECT_NE(fails("SORT", &code), "<none>") << c.what;
        const auto after = filesHere({"sort._ls", "saved.ini"});
        EXPECT_EQ(after.at("out.raw"), before.at("out.raw")) << c.what;
        EXPECT_EQ(after.size(), before.size()) << c.what << ": a temporary left behind";
        fs::remove("out.raw");
    }
}

TEST_F(Sort, ASatelliteIsRefusedByAnOutputWithoutSatelliteIndicesAndKeptWholeInAModulatedOne) {
    // a main reflection and its satellite 0 -2 0 1 -1 0 of a modulated file
    {
        int ier = 0;
        RfFile* fp = rfOpen("sat.ram", "", "w", &ier);
        ASSERT_NE(fp, nullptr);
        for (const HKLs& hkl : {HKLs(0, -2, 0, 0, 0, 0), HKLs(0, -2, 0, 1, -1, 0)}) {
            RfReflection r;
            r.iHKLs = hkl;
            r.xyzObs[2] = 1.0f;
            r.fI = 10.0f;
            r.fSigma = 1.0f;
            r.fPkFrac = 1.0f;
            r.iBatNo = 1;
            r.iComponentNum = 1;
            rfWrite(fp, r, 0);
        }
        ASSERT_EQ(rfClose(fp), 0);
    }
    struct Case {
        const char* output;
        const char* form;
    };
    const Case kCases[] = {{"out.raw", "long text"}, {"out._rb", "binary"}};
    for (const Case& c : kCases) {
        setValue("SORT", "$1", "a.raw");
        setValue("SORT", "$2", "$NULL");
        setValue("SORT", "/OUTPUT", c.output);
        ASSERT_EQ(run("SORT", true), 0);
        const std::string before = readFile(c.output);
        setValue("SORT", "$1", "sat.ram");
        int code = 0;
        const std::string what = fails("SORT", &code);
        EXPECT_EQ(code, (2003 << 16) | 23) << what;
        EXPECT_NE(what.find("0 -2 0 1 -1 0," + std::string(c.form)), std::string::npos) << what;
        EXPECT_EQ(readFile(c.output), before) << c.output;
        fs::remove(c.output);
    }
    setValue("SORT", "$1", "sat.ram");
    setValue("SORT", "/OUTPUT", "out.ram");
    ASSERT_EQ(run("SORT", true), 0);
    std::vector<std::vector<int>> got;
    int ier = 0;
    RfFile* fp = rfOpen("out.ram", "", "r", &ier);
    ASSERT_NE(fp, nullptr);
    RfReflection r;
    while (rfReadLine(fp, &r) == 0)
        got.push_back(std::vector<int>(r.iHKLs.m_indices, r.iHKLs.m_indices + 6));
    rfClose(fp);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::vector<int>>{{0, -2, 0, 0, 0, 0}, {0, -2, 0, 1, -1, 0}}));
}

TEST_F(Sort, ScriptErrorsOfTheirOwnFamily) {
    struct Case {
        const char* line;
        int code;
        const char* message;
    };
    const std::string all = "SORT a.raw $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL ";
    const Case kCases[] = {
        {"SORT a.raw /OUTPUT=out.raw", 7,
         "Can't interpret SORT command: Required argument $2 is missing (Input reflection "
         "filename #2): give it as the 2nd value after SORT; a command file gives all ten input "
         "names, $NUL for each one not used"},
        {"SORT a.raw b.raw c.raw $NUL", 7,
         "Required argument $5 is missing (Input reflection filename #5): give it as the 5th "
         "value after SORT; a command file gives all ten"},
        {"/SMAP=$KRP", 3, "Can't interpret input sample map"},
        {"/SMAP=2", -1, "Non-contiguous sample numbering: map contains sample 2 but no sample 1"},
        {"/SMAP=\"1,2\" /POINTGROUP=\"m-3m,2/m,4/m\"", -1,
         "Number of point groups exceeds number of samples in sample map"},
        {"/POINTGROUP=\"m-3m,m-3m,m-3m,m-3m,m-3m,m-3m,m-3m,m-3m,m-3m\"", 1,
         "Too many point groups: m-3m,m-3m"},
    };
    for (const Case& c : kCases) {
        SetUp();
        setValue("SORT", "/OUTPUT", "out.raw");
        int code = 0;
        const std::string line = c.line[0] == '/' ? all + c.line : std::string(c.line);
        const std::string what = fails(line, &code);
        EXPECT_TRUE(contains(what, c.message)) << c.line << ": " << what;
        if (c.code > 0) {
            EXPECT_EQ(code, socmdCode(c.code)) << c.line;
        }
        EXPECT_FALSE(fs::exists("out.raw")) << c.line;
        EXPECT_FALSE(fs::exists("saved.ini")) << c.line;
    }
    // "$LOG" without an INTEGRATE entry to name the listing is the pool error
    SetUp();
    setValue("SORT", "/LISTFILE", "$LOG");
    CmdCommand* integrate = zentPoolFindCmd("INTEGRATE");
    const std::string keep = integrate->m_name;
    integrate->m_name = "XINTEGRATE";
    int code = 0;
    const std::string what = fails("SORT", &code);
    integrate->m_name = keep;
    EXPECT_EQ(code, socmdCode(4));
    EXPECT_TRUE(contains(what, "Can't access pool data for command: INTEGRATE")) << what;
}

TEST_F(Sort, NoPromptSkipsTheSaveAndAFailedSaveIsWarned) {
    setValue("SORT", "$1", "a.raw");
    setValue("SORT", "$2", "$NULL");
    setValue("SORT", "/OUTPUT", "out.raw");
    listSetNoPrompt(true);
    EXPECT_EQ(run("SORT", true), 0);
    listSetNoPrompt(false);
    EXPECT_FALSE(fs::exists("saved.ini"));
    fs::remove("out.raw");

    setValue("CONFIGURE", "$1", "nodir/x.ini");
    EXPECT_EQ(run("SORT", true), 0);
    EXPECT_EQ(idsIn("out.raw"), std::vector<int>({1}));
    listClose();
    const std::string listing = readFile("sort._ls");
    EXPECT_TRUE(contains(listing, "WARNING: Can't update nodir/x.ini; file may be read-only"))
        << listing;
}

TEST_F(Sort, TheMenuShowsCheckErrorsAndQuitLeavesNoTrace) {
    setValue("SORT", "/SMAP", "$KRP");
    setValue("SORT", "/OUTPUT", "out.raw");
    int result = 0;
    std::string out;
    {
        // go, see the error, ENTER, quit
        ConsoleCapture console("!\n\nQ\n");
        result = run("SORT", false);
        out = console.finish();
    }
    EXPECT_EQ(result, -7777);
    EXPECT_TRUE(contains(out, "\nSOCMD")) << out;
    EXPECT_TRUE(contains(out, "Can't interpret input sample map")) << out;
    EXPECT_TRUE(contains(out, "Press ENTER to continue...")) << out;
    EXPECT_EQ(count(out, "Go -- begin sorting"), 2u) << "menu drawn twice\n" << out;
    EXPECT_FALSE(fs::exists("sort._ls"));
    EXPECT_FALSE(fs::exists("saved.ini"));
    EXPECT_FALSE(fs::exists("out.raw"));

    // a typed command that does not merge at the console also shows the menu
    {
        ConsoleCapture console("Q\n");
        result = run("SORT a.raw", false);
        out = console.finish();
    }
    EXPECT_EQ(result, -7777);
    EXPECT_TRUE(contains(out, "Go -- begin sorting")) << out;
}

// An input that is a link to /dev/full (NUL bytes without end) is refused at its first line,
// naming it, with the output and every other file as they were. Its whole first line was read
// first: the memory grew until the read failed, and the failure read as an empty input whose
// sort replaced the output.
TEST_F(Sort, AnInputLinkedToADeviceIsRefusedNamingItAndTheOutputIsKept) {
    fs::remove("dev.raw");
    fs::create_symlink("/dev/full", "dev.raw");
    writeFile("out.raw", "an earlier output\n");
    // the listing, and the configuration that takes the command's values before it runs, aside
    const std::vector<std::string> aside = {"sort._ls", "saved.ini"};
    const auto before = filesHere(aside);
    // In a child held to 512 MB above what it uses and ended after two minutes, so that the
    // reader, were it to fail again, cannot fill the machine.
    const std::string got = testutil::inChild([this] {
        int code = 0;
        const std::string what = fails(
            "SORT dev.raw $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL $NUL /OUTPUT=out.raw", &code);
        return std::to_string(code) + "\n" + what;
    });
    const size_t nl = got.find('\n');
    ASSERT_NE(nl, std::string::npos) << got;
    EXPECT_EQ(std::stoi(got.substr(0, nl)), (2003 << 16) | 1) << got;
    EXPECT_TRUE(contains(got, "Bad item in reflection-file read; line#,item#,file= 1,1,dev.raw"))
        << got;
    EXPECT_EQ(filesHere(aside), before);
    fs::remove("dev.raw");
}

}  // namespace
