/*
 * Checks the integration command's helper routines by calling them directly and comparing what
 * they return, rename or print. Printed text goes through two writer callbacks into one shared
 * list; a test empties that list with take() before a call and reads it with take() afterwards, so
 * text from an earlier call cannot leak into a comparison. Several routines also read process-wide
 * state: environment variables, the current detector, the link, the profile engine and the frame
 * overrides. Tests that change such state put it back or shut it down before they end, because
 * later tests run in the same process.
 */
#include "commands/int_req.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/sha_req.h"
#include "crystal/symm_lib.h"
#include "framebg/into_lib.h"
#include "geometry/physchar.h"
#include "link/inti_lib.h"
#include "tests/xrayc/ipc_test_util.h"
#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/tim_lib.h"

namespace {

// What the writers received: "L|text" for a line, "W<level>|text" for a warning line and
// "W<level>!|text" for the last line of a warning.
std::vector<std::string> gOut;

// Passed to the code under test as its plain line writer. It returns 0 after storing the text.
int putLine(const std::string& s) {
    gOut.push_back("L|" + s);
    return 0;
}
// Keeps the level and the end-of-warning flag in the stored text, so one string comparison covers
// all three: level 3 with the flag set and text "abc" is stored as "W3!|abc".
int putWarn(int level, bool bEOW, const std::string& s) {
    gOut.push_back("W" + std::to_string(level) + (bEOW ? "!" : "") + "|" + s);
    return 0;
}

// Swapping with a fresh vector returns the stored lines and leaves gOut empty in one step. A call
// that ignores the result therefore serves to discard leftovers.
std::vector<std::string> take() {
    std::vector<std::string> v;
    v.swap(gOut);
    return v;
}

// A null value removes the variable, which is a different state from setting it to an empty
// string.
void setEnv(const char* name, const char* value) {
    if (value == nullptr)
        ::unsetenv(name);
    else
        ::setenv(name, value, 1);
}

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // the variable is changed. m_had records whether the variable existed, so that an unset
    // variable is removed again rather than restored as empty.
    explicit EnvGuard(const char* name) : m_name(name) {
        const char* v = std::getenv(name);
        m_had = v != nullptr;
        if (m_had) m_value = v;
    }
    ~EnvGuard() { setEnv(m_name, m_had ? m_value.c_str() : nullptr); }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* m_name;
    bool m_had = false;
    std::string m_value;
};

void initSymmetry() {
    // A function-local static is initialised once per process, so symmInit runs on the first call
    // and later calls cost nothing.
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

// The defaults match what makeSamp uses for samples without an entry: lattice 0 and point group 1,
// here with no satellites.
struct SampleSetup {
    int latt = 0;
    int pg = 1;
    int nSat = 0;
};

// A sample model from a signed sample map and per-sample settings (lattice, point group,
// satellite indices).
SampCompound makeSamp(const std::vector<int>& map, const std::vector<SampleSetup>& samples = {}) {
    // Symmetry has to be set up before a sample model is built, so each test that needs a model
    // gets this by calling makeSamp.
    initSymmetry();
    // The arrays have eight slots, so samples may hold at most eight entries; there is no check.
    // Point groups start at 1 and the other settings at 0 for samples the caller does not
    // describe.
    int latt[8] = {}, pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, crysys[8] = {}, mask[8] = {};
    for (size_t i = 0; i < samples.size(); ++i) {
        latt[i] = samples[i].latt;
        pg[i] = samples[i].pg;
    }
    SampCompound s;
    s.initSampleMap(static_cast<int>(map.size()), map.data(), latt, pg, crysys, mask, nullptr,
                    nullptr);
    // The satellite count is not among the arguments of initSampleMap, so it is written into the
    // built model afterwards.
    for (size_t i = 0; i < samples.size(); ++i) s.m_Sample[i].m_nSatIndices = samples[i].nSat;
    return s;
}

// ---- output extension

TEST(IntreqValidateOutputExtension, ChangesTheExtensionToFitTheOutputComponents) {
    // The loop below sets and unsets this variable, and the guard puts the caller's value back
    // even if the test leaves early.
    EnvGuard env("ZENT$HKLF5");
    // Lattice 0, point group 1 and one satellite: the satellite is what makes a wanted sample
    // count as modulated.
    const SampleSetup mod{0, 1, 1};
    struct Case {
        std::vector<int> map;
        std::vector<SampleSetup> samples;
        const char* hklf5;
        const char* name;
        const char* want;
        const char* warning;
    };
    // A null hklf5 means the variable is unset, and a null warning means that nothing may be
    // printed. The rows show the precedence: a modulated sample gives .ram even with the variable
    // at "1"; then several wanted components ask for .mul or .mub, unless the variable is "1". "0"
    // and "yes" act like unset. Extensions match without regard to case, and the ._rb and .mub
    // forms are exchanged for each other.
    const Case cases[] = {
        {{1},
         {},
         nullptr,
         "run1.MUL",
         "run1.raw",
         "Single output sample component. Output extension changed from .mul to .raw"},
        {{1},
         {},
         nullptr,
         "/data/run1.mub",
         "/data/run1._rb",
         "Single output sample component. Output extension changed from .mub to ._rb"},
        {{1}, {}, nullptr, "run1.raw", "run1.raw", nullptr},
        {{1}, {}, nullptr, "run1.mu", "run1.mu", nullptr},  // too short to match
        {{1, -2},
         {},
         nullptr,
         "x.mul",
         "x.raw",
         "Single output sample component. Output extension changed from .mul to .raw"},
        {{-1, -1},
         {},
         nullptr,
         "x.mul",
         "x.raw",
         "Single output sample component. Output extension changed from .mul to .raw"},
        {{1, 2},
         {},
         nullptr,
         "data.raw",
         "data.mul",
         "Multiple sample components. Output extension changed to .mul"},
        {{1, 2}, {}, nullptr, "data.mul", "data.mul", nullptr},
        {{1, 2}, {}, nullptr, "data.MUB", "data.MUB", nullptr},
        {{1, 2},
         {},
         nullptr,
         "data._rb",
         "data.mub",
         "Multiple sample components. Output extension changed from ._rb to .mub"},
        {{1, 2},
         {},
         nullptr,
         "data.hk",
         "data.mul",
         "Multiple sample components. Output extension changed to .mul"},
        {{1, 1, -2},
         {},
         nullptr,
         "data.raw",
         "data.mul",
         "Multiple sample components. Output extension changed to .mul"},
        {{1, 2},
         {},
         "0",
         "data.raw",
         "data.mul",
         "Multiple sample components. Output extension changed to .mul"},
        {{1, 2},
         {},
         "yes",
         "data._rb",
         "data.mub",
         "Multiple sample components. Output extension changed from ._rb to .mub"},
        {{1, 2}, {}, "1", "data.raw", "data.raw", nullptr},
        {{1, 2}, {}, "1", "data._rb", "data._rb", nullptr},
        {{1, 2},
         {},
         "1",
         "data.mul",
         "data.hkl",
         "ZENT$HKLF5 set. Output extension changed from .mul to .hkl"},
        {{1, 2},
         {},
         "1",
         "data.mub",
         "data._rb",
         "ZENT$HKLF5 set. Output extension changed from .mub to ._rb"},
        {{1},
         {mod},
         nullptr,
         "m.raw",
         "m.ram",
         "Modulated structure. Output extension changed to .ram"},
        {{1, 2},
         {mod},
         "1",
         "m.mul",
         "m.ram",
         "Modulated structure. Output extension changed to .ram"},
        {{1}, {mod}, nullptr, "m.RAM", "m.RAM", nullptr},
        // satellites of an unwanted sample do not make the output modulated
        {{-1, 2},
         {mod},
         nullptr,
         "m.mul",
         "m.raw",
         "Single output sample component. Output extension changed from .mul to .raw"},
    };
    for (const Case& c : cases) {
        setEnv("ZENT$HKLF5", c.hklf5);
        const SampCompound s = makeSamp(c.map, c.samples);
        std::string name = c.name;
        // Discards earlier output so that the comparison below sees only this case's warning.
        take();
        intreqValidateOutputExtension(&name, s, putWarn);
        EXPECT_EQ(name, c.want) << c.name;
        // A change of name is reported by exactly one line, sent at level 3 and flagged as the
        // last of its warning. An unchanged name must leave the list empty.
        const std::vector<std::string> want =
            c.warning ? std::vector<std::string>{std::string("W3!|") + c.warning}
                      : std::vector<std::string>{};
        EXPECT_EQ(take(), want) << c.name;
    }
}

// ---- wavelengths

TEST(IntreqCheckWavelengthInconsistency, ComparesWithTheFirstRunsStoredTriple) {
    // Stored wavelengths outlive a call, so this test and the next use different numbers (100,
    // then 200 and 201) to keep their triples apart.
    const int id = 100;
    take();
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, true, 0.71073, 0.70930, 0.71359, 3, putWarn),
              0);
    // 0.710739 differs from the stored 0.71073 by 0.000009 and passes, while 0.71075 below differs
    // by 0.00002 and fails, so the tolerance lies between the two.
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.710739, 0.70930, 0.71359, 3, putWarn),
              0);
    EXPECT_TRUE(take().empty());

    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.71075, 0.70930, 0.71359, 3, putWarn),
              1);
    // The level passed in, 3, applies to the blank lines and the title, while the two value lines
    // stay at level 2. Both runs print alike because 0.71073 and 0.71075 each round to 0.711 at
    // three decimals.
    const std::vector<std::string> want = {
        "W3|",
        "W3|Wavelengths don't match those in first run",
        "W2|First run:    0.711   0.709   0.714",
        "W2|This run:     0.711   0.709   0.714",
        "W3!|",
    };
    EXPECT_EQ(take(), want);
    // the failing triple was not stored: 0.710739 still passes against 0.71073
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.710739, 0.70930, 0.71359, 3, putWarn),
              0);
    // the alpha lines count as much as the mean
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.71073, 0.70930, 0.71380, 2, putWarn),
              1);
    // The last call passed level 2, so its opening blank line carries that level instead of 3.
    EXPECT_EQ(take().front(), "W2|");
}

TEST(IntreqCheckWavelengthInconsistency, OverwriteAndUnseenNumbersStore) {
    const int id = 200;
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, true, 0.71073, 0.70930, 0.71359, 3, putWarn),
              0);
    // The overwrite flag replaces the triple stored just before. The next two calls prove it: the
    // new values now match and the old ones no longer do.
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, true, 1.54184, 1.54056, 1.54439, 3, putWarn),
              0);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 1.54184, 1.54056, 1.54439, 3, putWarn),
              0);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.71073, 0.70930, 0.71359, 3, putWarn),
              1);

    // a number never seen stores even without the overwrite flag, beside the others
    EXPECT_EQ(intreqCheckWavelengthInconsistency(201, false, 0.5, 0.5, 0.5, 3, putWarn), 0);
    // A mismatch here shows that the previous call really stored 0.5, and the following check
    // shows that number 200 kept its own triple.
    EXPECT_EQ(intreqCheckWavelengthInconsistency(201, false, 0.6, 0.5, 0.5, 3, putWarn), 1);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 1.54184, 1.54056, 1.54439, 3, putWarn),
              0);
    // The mismatches above have printed warnings that this test does not compare, so they are
    // dropped.
    take();
}

// ---- topped peaks

TEST(IntreqReconstructTopped, ForcedLevelElseTheDetectorRule) {
    EnvGuard env("ZENT$FORCE_TPR");
    // The pointer leads to the shared detector object, so changes made here are visible to other
    // tests until the saved flag is written back.
    PhysChar* det = physCurrentDetector();
    const bool saved = det->m_bIsShutterless;
    struct Case {
        const char* force;
        bool shutterless;
        double full;
        int want;
    };
    // Forced values of 1000 and 65535 are used as given, while 500 and -1 give 60000. "0" and text
    // that is not a number fall back to the detector rule: a shutterless detector whose full scale
    // is about 60000 gives 60000, and anything else gives 0. The full scale has a small tolerance,
    // since 60000.04 is accepted and 60000.06 is not.
    const Case cases[] = {
        {"500", false, 65535, 60000},  {"65535", false, 65535, 65535},
        {"1000", false, 65535, 1000},  {"-1", false, 65535, 60000},
        {"0", true, 60000, 60000},     {"0", true, 65535, 0},
        {nullptr, true, 60000, 60000}, {nullptr, true, 60000.04, 60000},
        {nullptr, true, 60000.06, 0},  {nullptr, false, 60000, 0},
        {"many", true, 60000, 60000},  {"many", false, 60000, 0},
    };
    for (const Case& c : cases) {
        setEnv("ZENT$FORCE_TPR", c.force);
        det->m_bIsShutterless = c.shutterless;
        EXPECT_EQ(intreqReconstructTopped(c.full), c.want)
            << (c.force ? c.force : "unset") << " " << c.shutterless << " " << c.full;
    }
    // The checks in the loop are of the EXPECT kind, which do not leave the test on failure, so
    // this restore is reached.
    det->m_bIsShutterless = saved;
}

// ---- overlap warning

TEST(IntreqPrintMissingWarning, WarnsAboveTheTriggerWithSuggestions) {
    const xrayc::XCVector<double> overlap(3, 0, 0.1, 0.3, 0.2);
    take();
    intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, 0.1, overlap, 0.6, 5.0, putLine, putWarn);
    EXPECT_TRUE(take().empty());  // strictly above the trigger

    // The same trigger with a larger fraction now warns. 0.153 is shown as 15%, the limit of 0.6
    // is raised to 0.70, and the distance of 5.0 becomes 6.50, a factor of 1.3.
    intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, 0.153, overlap, 0.6, 5.0, putLine, putWarn);
    const std::vector<std::string> want = {
        "L|",
        "W2|WARNING: Rejections due to spot overlap are projected to be ~15%.",
        "W2|    You could try increasing the maximum allowed missing I to 0.70.",
        "W2|    Increasing detector distance to 6.50 cm should substantially reduce overlap",
        "W2!|    (if beam divergence is not too large).",
    };
    EXPECT_EQ(take(), want);

    struct Case {
        double frac, maxMissing;
        const char* percent;
        const char* suggestion;  // null: no suggestion line
    };
    // Percentages keep two significant digits: 0.0567 prints as 5.7 and 0.25 as 25. The suggested
    // limit adds the fraction to the current one, but by no more than 0.1 in these cases: 0.6 +
    // 0.0567 prints as 0.66, and 0.6 + 0.15 is held to 0.70. The null rows must leave that line
    // out.
    const Case cases[] = {
        {0.0567, 0.6, "5.7", "0.66"}, {0.25, 0.6, "25", nullptr}, {0.15, 0.6, "15", "0.70"},
        {0.05, 0.6, "5", "0.65"},     {0.02, 0.75, "2", nullptr}, {0.9, 0.0, "90", nullptr},
    };
    for (const Case& c : cases) {
        // The trigger of 0.01 lies below every fraction in the table, so each row warns.
        intreqPrintMissingWarning(0.01, c.frac, overlap, c.maxMissing, 2.0, putLine, putWarn);
        const std::vector<std::string> got = take();
        // An ASSERT, because the checks that follow index into the list and would read past its
        // end if lines were missing.
        ASSERT_EQ(got.size(), c.suggestion ? 5u : 4u) << c.frac;
        EXPECT_EQ(got[1], std::string("W2|WARNING: Rejections due to spot overlap are projected "
                                      "to be ~") +
                              c.percent + "%.")
            << c.frac;
        if (c.suggestion) {
            EXPECT_EQ(got[2], std::string("W2|    You could try increasing the maximum allowed "
                                          "missing I to ") +
                                  c.suggestion + ".");
        }
        // Counted from the end, since the optional suggestion line shifts the positions from the
        // front. The distance 2.0 gives 2.60.
        EXPECT_EQ(got[got.size() - 2],
                  "W2|    Increasing detector distance to 2.60 cm should substantially reduce "
                  "overlap");
    }
}

// ---- weak profiles

TEST(IntreqCheckProfileStats, WarnsOnlyForAModelAtOrBelowThreeSigma) {
    const std::vector<std::string> warning = {
        "W2|WARNING: at least one model profile is weak.",
        "W2!|    Smaller strong spot threshold might help.",
    };
    // Shuts down any engine left by an earlier test, so that the first call really runs without
    // models.
    intTerm();
    take();
    intreqCheckProfileStats(putLine, putWarn);  // no engine, no models
    EXPECT_TRUE(take().empty());

    intConstruct(64, 64, 1, 5, 3, 3, 3, 9, 0.02f, false);
    struct Case {
        int region;
        float value;
        bool weak;
    };
    // Region -1 leaves all values at zero. A model counts as weak above 0 and up to 3 inclusive:
    // 0.5 and 3.0 warn, while 0, -1 and 3.01 do not.
    const Case cases[] = {
        {-1, 0.0f, false}, {4, 3.0f, true}, {8, 3.01f, false}, {0, 0.5f, true}, {2, -1.0f, false},
    };
    for (const Case& c : cases) {
        Models* m = intModels();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->nprofiles(), 9);
        // Clears the value set by the previous case, so that at most one region differs from zero.
        m->m_prof_nsigma = 0.0f;
        m->m_work_nsigma = 2.0f;  // the working profiles never count
        if (c.region >= 0) m->m_prof_nsigma.az(c.region) = c.value;
        intreqCheckProfileStats(putLine, putWarn);
        EXPECT_EQ(take(), c.weak ? warning : std::vector<std::string>{})
            << c.region << " " << c.value;
    }
    // Releases the engine, so tests that follow do not find these models.
    intTerm();
}

// ---- frame label

TEST(IntreqPerFrameExtension, LabelsFramesByTheirSeriesTail) {
    // The label runs from the last underscore to the dot, as in "_0002". Without an underscore, or
    // with one only as the first character, the extension is used: "_0002.qfrm" gives ".qfrm". A
    // name with neither gives an empty label.
    const std::pair<const char*, const char*> cases[] = {
        {"abc_01_0002.qfrm", "_0002"},
        {"/x/y/abc_01_0002.qfrm", "_0002"},
        {"abc01.002", ".002"},
        {"_0002.qfrm", ".qfrm"},
        {"abc0002.QFRM", ".QFRM"},
        {"run_a.qfrm", "_a"},
        {"noext", ""},
    };
    for (const auto& c : cases) {
        // A non-empty start value shows that the label is replaced, even when the result is empty.
        std::string label = "stale";
        intreqPerFrameExtension(c.first, &label);
        EXPECT_EQ(label, c.second) << c.first;
    }
}

// ---- background line

TEST(IntreqWriteHeader, BackgroundLineWithTheLowFractionWarning) {
    // With the link closed the port is -1, and the background lines carry no port text at their
    // end.
    intiTerm();
    ASSERT_EQ(intiGetPortNumber(), -1);
    const std::vector<std::string> low = {
        "L|Background pixels updated = 20.00%",
        "L|'          ^",
        "W2!|WARNING: above number is low. Smaller integration volumes might help.",
        "L|",
    };
    struct Case {
        bool planar;
        double frac;
        bool dynamic;
        std::vector<std::string> want;
    };
    // A fraction of 0.2 counts as low and 0.25 does not. The dynamic flag suppresses the warning,
    // and the planar flag replaces the percentage line altogether, so its fraction of 0 draws no
    // warning.
    const std::vector<Case> cases = {
        {false, 0.2, false, low},
        {false, 0.2, true, {"L|Background pixels updated = 20.00%"}},
        {false, 0.25, false, {"L|Background pixels updated = 25.00%"}},
        {false, 0.98765, false, {"L|Background pixels updated = 98.77%"}},
        {true, 0.0, false, {"L|No BG pixels updated (best-plane BG selected)"}},
    };
    // the refinement's line and the run's are one and the same
    for (auto* write : {&intreqWriteHeader, &shaWriteHeader}) {
        // Both functions run over the same table and must give identical text, so a change to the
        // wording of one has to be made in the other.
        for (const Case& c : cases) {
            IntInOpt opt;
            opt.bBgPlanar = c.planar;
            take();
            write(opt, c.frac, c.dynamic, putLine, putWarn);
            EXPECT_EQ(take(), c.want) << c.frac << " " << c.planar << " " << c.dynamic;
        }
    }
}

TEST(IntreqWriteHeader, NamesTheLinkPortAndItsClients) {
    const int port = ipctest::freePort();
    intiTerm();
    ipctest::NulClient client;
    // The client connects from a second thread because intiInit occupies this one while it opens
    // the link.
    std::thread t([&] { EXPECT_TRUE(client.connectTo(port)); });
    intiInit(port, false);
    // The thread must be joined before any ASSERT can leave the test: destroying a std::thread
    // that is still joinable ends the program.
    t.join();
    ASSERT_EQ(intiGetPortNumber(), port);
    // a client that came after the link's wait for a first one is taken in by an update
    ASSERT_TRUE(testutil::pollUntil([] {
        // The update is requested only while no client is counted, and polling repeats until
        // exactly one is.
        if (intiGetNumConnections() == 0) intiUpdateConnections();
        return intiGetNumConnections() == 1;
    }));

    IntInOpt opt;
    take();
    intreqWriteHeader(opt, 0.5, false, putLine, putWarn);
    // The tail is twelve blanks, the port and the number of clients. It is appended to the
    // background line itself, so the output stays a single entry in both the percentage and the
    // planar case.
    const std::string tail =
        std::string(12, ' ') + "Port, connections: " + std::to_string(port) + ", 1";
    EXPECT_EQ(take(), std::vector<std::string>{"L|Background pixels updated = 50.00%" + tail});
    opt.bBgPlanar = true;
    intreqWriteHeader(opt, 0.0, false, putLine, putWarn);
    EXPECT_EQ(take(),
              std::vector<std::string>{"L|No BG pixels updated (best-plane BG selected)" + tail});
    // Closes the link again, so later tests do not print the port text.
    intiTerm();
}

// ---- overrides

TEST(IntreqPrintOverrides, EachValueFromTheMenuOrTheHeader) {
    // -9999 marks a value that is not overridden, and its line then says that the frame header
    // supplies it.
    const float none[4] = {-9999.f, -9999.f, -9999.f, -9999.f};
    take();
    intoSetFrameOverrides(UNDEFINED, none, -9999.f, -9999.f, -9999);
    intreqPrintOverrides(putLine);
    const std::vector<std::string> header = {
        "L|Starting swing angle will be obtained from frame header",
        "L|Starting omega will be obtained from frame header",
        "L|Starting phi will be obtained from frame header",
        "L|Starting chi will be obtained from frame header",
        "L|Number of exposures summed will be obtained from frame header",
        "L|Scan axis will be obtained from frame header",
        "L|Scan width will be obtained from frame header",
        "L|Exposure time will be obtained from frame header",
    };
    EXPECT_EQ(take(), header);

    // without an angle line before it the width keeps the default notation
    intoSetFrameOverrides(UNDEFINED, none, 0.5f, 12.0f, -9999);
    intreqPrintOverrides(putLine);
    // Starts from the all-header text and replaces only the width and exposure lines, which shows
    // that the values are handled independently.
    std::vector<std::string> want = header;
    want[6] = "L|Scan width has been set to:               0.5";
    want[7] = "L|Exposure time has been set to:             12";
    EXPECT_EQ(take(), want);

    // Only -9999 itself means unset: -9990 is printed as a real phi. The four angles are in the
    // order swing, omega, phi, chi. Once an angle has been printed, the width appears with three
    // decimals, as 0.500 instead of 0.5.
    const float omega[4] = {-9999.f, 12.5f, -9990.f, -9999.f};
    intoSetFrameOverrides(OMG, omega, 0.5f, 12.0f, 3);
    intreqPrintOverrides(putLine);
    want = {
        "L|Starting swing angle will be obtained from frame header",
        "L|Starting omega has been set to:        12.500",
        "L|Starting phi has been set to:        -9990.000",
        "L|Starting chi will be obtained from frame header",
        "L|Number of exposures has been set to:        3",
        "L|Scan axis has been set to:                  2",
        "L|Scan width has been set to:             0.500",
        "L|Exposure time has been set to:         12.000",
    };
    EXPECT_EQ(take(), want);
    // The overrides are kept between calls, so they are cleared for the tests that follow.
    intoSetFrameOverrides(UNDEFINED, none, -9999.f, -9999.f, -9999);
}

// ---- timing

// The value of a timing line: the label and a fixed 10.3 field.
double timingValue(const std::string& line, const std::string& label) {
    // The label is inserted into a regular expression, so callers must escape its parentheses. The
    // pattern accepts a number with up to nine leading blanks, and the total width of ten is
    // checked separately.
    const std::regex form("L\\|" + label + R"(( {0,9}-?\d+\.\d{3}))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m.size() == 2 ? m[1].length() : 0, 10) << line;
    // A successful match has two entries, the whole line and the captured field. After a failed
    // match the size differs, and -1 is returned instead of reading a missing capture.
    return m.size() == 2 ? std::stod(m[1].str()) : -1.0;
}

TEST(IntreqPrintTimingStats, RunLeastSquaresAndPerFrameTimes) {
    take();
    const double now = xrayc::timSecnds(0.0);
    // Moving the start back by 100 seconds imitates a run of that length without waiting for it.
    intreqPrintTimingStats(now - 100.0, 40.0, 3, putLine);
    std::vector<std::string> got = take();
    ASSERT_EQ(got.size(), 6u);
    timingValue(got[0], "Elapsed since program start \\(sec\\):     ");
    timingValue(got[1], "Elapsed since INTEGRATE command \\(sec\\): ");
    const double run = timingValue(got[2], "Integration time, this run \\(sec\\):      ");
    // A lower bound only, because the clock goes on between taking the time and printing it.
    EXPECT_GE(run, 100.0);
    EXPECT_DOUBLE_EQ(timingValue(got[3], "Time in unit-cell LS \\(sec\\):            "), 40.0);
    // With a run of 100 seconds this is (100 - 40) / 3 = 20. The tolerance covers rounding to
    // three decimals in both printed values, at most 0.0005 / 3 + 0.0005, or about 0.0007.
    EXPECT_NEAR(timingValue(got[4], "Per-frame integration time \\(sec\\):      "),
                (run - 40.0) / 3, 0.001);
    EXPECT_EQ(got[5], "L|");

    // no frames: no per-frame line
    intreqPrintTimingStats(now, 0.0, 0, putLine);
    got = take();
    ASSERT_EQ(got.size(), 5u);
    // With the per-frame line left out, the closing blank line moves up to index 4.
    EXPECT_EQ(got[4], "L|");

    // least squares longer than the run: the per-frame time is 0, not negative
    intreqPrintTimingStats(xrayc::timSecnds(0.0), 1.0e6, 4, putLine);
    got = take();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], "L|Per-frame integration time (sec):           0.000");
}

// ---- sample components

const char* const ComponentHeading =
    "L| Component   Lattice      PointGroup    Wanted    Indices  Subsystems";

TEST(IntreqPrintSampleComponents, MapAndOneLinePerComponent) {
    // The map gives sample 1 two components and sample 2 one unwanted component. A label such as
    // 1.2(2) means sample 1, its second component, second overall. The single satellite of sample
    // 2 turns its indices from 3 into 4.
    SampCompound s = makeSamp({1, 1, -2}, {{0, 10, 0}, {3, 1, 1}});
    // The count belongs to the sample, so it appears on the lines of both its components.
    s.m_Sample[0].m_nSubsystems = 2;
    take();
    intreqPrintSampleComponents(s, putLine);
    const std::vector<std::string> want = {
        "L|",
        "L|Input sample map:    1   1  -2",
        "L|",
        "L|Input components will be treated as follows:",
        "L|",
        ComponentHeading,
        "L|    1.1(1)       0=P             mmm         Y      3=HKL           2",
        "L|    1.2(2)       0=P             mmm         Y      3=HKL           2",
        "L|    2.1(3)       3=C              -1         N     4=HKLM           1",
    };
    EXPECT_EQ(take(), want);
}

TEST(IntreqPrintSampleComponents, GeneralLatticeNeedsCentringVectors) {
    SampCompound s = makeSamp({1, 2}, {{8, 1, 0}, {0, 1, 0}});
    take();
    // Caught by hand rather than with EXPECT_THROW, because the error's code, facility and text
    // are all checked.
    try {
        intreqPrintSampleComponents(s, putLine);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        std::string text;
        // The code packs the message number 2029 into the bits above the low sixteen and 4 into
        // the low part.
        EXPECT_EQ(e.get(&text), (2029 << 16) | 4);
        EXPECT_EQ(e.getFacility(), "INTREQ");
        EXPECT_NE(text.find("Lattice type \"X\", but no LATVEC's found in .krp / .spin file"),
                  std::string::npos)
            << text;
    }
    std::vector<std::string> got = take();
    // Six heading lines come before the table, so the seventh is the first component.
    ASSERT_EQ(got.size(), 7u);  // the table stops after the offending component's line
    EXPECT_EQ(got[6], "L|    1.1(1)       8=X              -1         Y      3=HKL           1");

    // One centring vector for sample 0 is enough to satisfy the check; the table then runs to its
    // end, with six heading lines and two components.
    s.s_addGenCen(0, xrayc::XCVector<double>(3, 0, 0.5, 0.5, 0.0));
    ASSERT_EQ(s.s_nGenCen(0), 1);
    EXPECT_NO_THROW(intreqPrintSampleComponents(s, putLine));
    EXPECT_EQ(take().size(), 8u);
}

// ---- snapshot names

TEST(IntreqGenerateSnapName, NamesTheFirstSnapshotBesideTheOutput) {
    struct Case {
        const char* first;
        const char* out;
        int format;
        int run;
        const char* want;
    };
    // The directory comes from the output file, never from the frame. The run argument matters
    // only for "abc02.001" with format 86, where it is padded to two digits: 2 gives bgsnap02.000
    // and 123 gives bgsnap123.000. With the other two formats the same frame gives bg_snap_ plus
    // its base name and .qfrm. A name that begins with its series underscore gets the zero series
    // _00_0000.
    const Case cases[] = {
        {"abc_02_0001.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_02_0001.qfrm"},
        {"/frames/abc_02_0001.qfrm", "out.raw", 86, 1, "bg_snap_02_0001.qfrm"},
        {"xyz.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_xyz.qfrm"},
        {"a_01_0001.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_01_0001.qfrm"},
        {"_01_0001.qfrm", "/data/out.raw", 86, 1, "/data/bg_snap_00_0000.qfrm"},
        {"abc02.001", "/data/out.raw", 86, 2, "/data/bgsnap02.000"},
        {"abc02.001", "/data/out.raw", 86, 123, "/data/bgsnap123.000"},
        {"abc02.001", "/data/out.raw", xrayc::VALLOR, 2, "/data/bg_snap_abc02.qfrm"},
        {"abc02.001", "/data/out.raw", 100, 2, "/data/bg_snap_abc02.qfrm"},
    };
    for (const Case& c : cases) {
        std::string snap;
        intreqGenerateSnapName(c.first, c.out, c.format, c.run, &snap);
        EXPECT_EQ(snap, c.want) << c.first << " " << c.format << " " << c.run;
    }
}

}  // namespace
