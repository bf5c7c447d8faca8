// The run's checks (commands/int_req_checks.cpp): the output extension, the wavelength memory,
// the topped-peak level and the warnings on overlap and weak profiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/int_req.h"
#include "geometry/physchar.h"
#include "tests/commands/int_req_test_util.h"
#include "xrayc/img_lib.h"

namespace {

using namespace intreqtest;

// A null value removes the variable, which is not the same as setting it to an empty string. The
// case tables use null for "not set".
void setEnv(const char* name, const char* value) {
    if (value == nullptr)
        ::unsetenv(name);
    else
        ::setenv(name, value, 1);
}

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : m_name(name) {
        // The text is copied at once, because the pointer from getenv may become invalid as soon
        // as the variable is changed, and changing it is what the tests do next.
        const char* v = std::getenv(name);
        m_had = v != nullptr;
        if (m_had) m_value = v;
    }
    // As a destructor this also runs when a failed assertion leaves the test early, so later tests
    // see the environment as it was.
    ~EnvGuard() { setEnv(m_name, m_had ? m_value.c_str() : nullptr); }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* m_name;
    // Tells a variable that was not set from one set to an empty string, so that the first is
    // removed again and not left behind empty.
    bool m_had = false;
    std::string m_value;
};

// ---- output extension

TEST(IntreqValidateOutputExtension, ChangesTheExtensionToFitTheOutputComponents) {
    EnvGuard env("ZENT$HKLF5");
    // Stands for a sample with satellites. Where it belongs to a component that is output, the
    // name has to end in .ram.
    const SampleSetup mod{0, 1, 1};
    struct Case {
        // One entry for each component, negative where the component is not output. {1, -2}
        // therefore counts as single, while {1, 1, -2} counts as multiple although its two wanted
        // components share sample 1.
        std::vector<int> map;
        std::vector<SampleSetup> samples;
        // Only "1" switches the HKLF5 rules on: the cases with "0" and "yes" expect the same as
        // those with the variable not set.
        const char* hklf5;
        const char* name;
        const char* want;
        const char* warning;
    };
    // Extensions match in either case, and a name that already fits keeps its spelling, like
    // data.MUB and m.RAM; the warnings quote the extension in lower case, so run1.MUL is reported
    // as .mul. A modulated structure takes precedence over ZENT$HKLF5: m.mul becomes m.ram even
    // with the variable set to 1.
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
        // Empties the record of messages, so that the comparison below sees only what this call
        // printed.
        take();
        intreqValidateOutputExtension(&name, s, putWarn);
        EXPECT_EQ(name, c.want) << c.name;
        // The whole list is compared, so a second warning fails the case just as an absent one
        // does, and a case without a warning must print nothing.
        const std::vector<std::string> want =
            c.warning ? std::vector<std::string>{std::string("W3!|") + c.warning}
                      : std::vector<std::string>{};
        EXPECT_EQ(take(), want) << c.name;
    }
}

// ---- wavelengths

TEST(IntreqCheckWavelengthInconsistency, ComparesWithTheFirstRunsStoredTriple) {
    // The stored wavelengths outlive a test, so each test uses numbers of its own: 100 here, 200
    // and 201 in the next one.
    const int id = 100;
    take();
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, true, 0.71073, 0.70930, 0.71359, 3, putWarn),
              0);
    // 0.710739 is 0.000009 away from the stored 0.71073 and passes, while 0.71075 below is 0.00002
    // away and fails. The tolerance lies between the two.
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.710739, 0.70930, 0.71359, 3, putWarn),
              0);
    EXPECT_TRUE(take().empty());

    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.71075, 0.70930, 0.71359, 3, putWarn),
              1);
    // Both rows print the same numbers because three decimals hide the difference: 0.71073 and
    // 0.71075 both round to 0.711. The comparison uses the unrounded values.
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
    // The last number passed in sets the level of the opening line: 2 gives W2 here, where 3 gave
    // W3 above.
    EXPECT_EQ(take().front(), "W2|");
}

TEST(IntreqCheckWavelengthInconsistency, OverwriteAndUnseenNumbersStore) {
    const int id = 200;
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, true, 0.71073, 0.70930, 0.71359, 3, putWarn),
              0);
    // With the flag set, the new triple replaces the old one without being compared, so 0 comes
    // back despite the large difference. The next two calls confirm it: the new triple matches and
    // the old one no longer does.
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, true, 1.54184, 1.54056, 1.54439, 3, putWarn),
              0);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 1.54184, 1.54056, 1.54439, 3, putWarn),
              0);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 0.71073, 0.70930, 0.71359, 3, putWarn),
              1);

    // a number never seen stores even without the overwrite flag, beside the others
    EXPECT_EQ(intreqCheckWavelengthInconsistency(201, false, 0.5, 0.5, 0.5, 3, putWarn), 0);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(201, false, 0.6, 0.5, 0.5, 3, putWarn), 1);
    EXPECT_EQ(intreqCheckWavelengthInconsistency(id, false, 1.54184, 1.54056, 1.54439, 3, putWarn),
              0);
    // The warnings raised above are not examined here; they are dropped so that they do not turn
    // up in a later test.
    take();
}

// ---- topped peaks

TEST(IntreqReconstructTopped, ForcedLevelElseTheDetectorRule) {
    EnvGuard env("ZENT$FORCE_TPR");
    PhysChar* det = physCurrentDetector();
    // The detector object is shared by the whole program, so its flag is saved here and put back
    // by hand after the loop. An assertion that left the loop early would skip that, which is why
    // the loop uses expectations.
    const bool saved = det->m_bIsShutterless;
    struct Case {
        const char* force;
        bool shutterless;
        double full;
        int want;
    };
    // Forced levels of 1000 and 65535 are used as given, while 500 and -1 give 60000. With 0, with
    // text or with no variable the detector decides: a shutterless one whose full scale is 60000
    // gets that level, anything else gets 0. The match is not exact, since 60000.04 still counts
    // and 60000.06 does not.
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
    det->m_bIsShutterless = saved;
}

// ---- overlap warning

TEST(IntreqPrintMissingWarning, WarnsAboveTheTriggerWithSuggestions) {
    // The largest of the three overlaps sets the suggested distance: 5.0 * (1 + 0.3) = 6.50 cm in
    // the first warning and 2.0 * 1.3 = 2.60 cm in the table below.
    const xrayc::XCVector<double> overlap(3, 0, 0.1, 0.3, 0.2);
    take();
    intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, 0.1, overlap, 0.6, 5.0, putLine, putWarn);
    EXPECT_TRUE(take().empty());  // strictly above the trigger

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
    // The percentage has two significant digits, so 0.0567 prints as 5.7 and 0.25 as 25. The
    // suggested limit adds the fraction, but no more than 0.1: 0.6 + 0.0567 gives 0.66 and 0.6 +
    // 0.15 gives 0.70. In this table the suggestion is left out where limit plus fraction comes to
    // 0.77 or more, and made where it is 0.75 or less.
    const Case cases[] = {
        {0.0567, 0.6, "5.7", "0.66"}, {0.25, 0.6, "25", nullptr}, {0.15, 0.6, "15", "0.70"},
        {0.05, 0.6, "5", "0.65"},     {0.02, 0.75, "2", nullptr}, {0.9, 0.0, "90", nullptr},
    };
    for (const Case& c : cases) {
        intreqPrintMissingWarning(0.01, c.frac, overlap, c.maxMissing, 2.0, putLine, putWarn);
        const std::vector<std::string> got = take();
        // Without a suggestion there are four lines: a blank one, the warning and the two about
        // distance. This has to be an assertion because the checks below index into the list.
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
        // Counted from the end, because the optional suggestion line moves the position from the
        // front.
        EXPECT_EQ(got[got.size() - 2],
                  "W2|    Increasing detector distance to 2.60 cm should substantially reduce "
                  "overlap");
    }
}

// Spots cut by the run's first or last frame are missing part of their profile with no
// neighbour in the way: the warning then names what it measured, and neither the distance the
// run already has nor a larger allowed missing fraction, which rescue none of them.
TEST(IntreqPrintMissingWarning, WithoutMeasuredOverlapNamesTheMissingProfileOnly) {
    const std::vector<std::string> want = {
        "L|",
        "W2|WARNING: Spots with too much of their profile missing are projected to be ~26%.",
        "W2|    Spot overlap accounts for few of them, if any: the profiles are cut by the",
        "W2!|    run's first or last frame, the frame edges or inactive pixels.",
    };
    struct Case {
        double h, k, l, dist;
    };
    // no overlap, and overlap too small to move the distance printed (15.98 * 1.0002 = 15.983)
    const Case kCases[] = {{0, 0, 0, 15.98}, {0.0002, 0, 0.0001, 15.98}, {0, 0, 0, 0.5}};
    take();
    for (const Case& c : kCases) {
        const xrayc::XCVector<double> overlap(3, 0, c.h, c.k, c.l);
        intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, 0.26, overlap, 0.25, c.dist, putLine,
                                  putWarn);
        EXPECT_EQ(take(), want) << c.h << " " << c.dist;
    }
    // the smallest overlap that moves the distance printed is blamed
    const xrayc::XCVector<double> overlap(3, 0, 0.0, 0.0004, 0.0);
    // 15.98 * 1.0004 = 15.986 prints as 15.99, which differs from the present distance, so overlap
    // is named as the cause. The 0.0002 tried above gives 15.983, which still prints as 15.98.
    intreqPrintMissingWarning(SHAREQ_MISSING_TRIGGER, 0.26, overlap, 0.25, 15.98, putLine, putWarn);
    const std::vector<std::string> got = take();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "W2|WARNING: Rejections due to spot overlap are projected to be ~26%.");
    EXPECT_EQ(
        got[3],
        "W2|    Increasing detector distance to 15.99 cm should substantially reduce overlap");
}

// ---- weak profiles

TEST(IntreqCheckProfileStats, WarnsOnlyForAModelAtOrBelowThreeSigma) {
    const std::vector<std::string> warning = {
        "W2|WARNING: at least one model profile is weak.",
        "W2!|    Smaller strong spot threshold might help.",
    };
    // Ends any engine an earlier test has left running, so that the first call finds no models and
    // has to stay silent.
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
    // A profile counts as weak above 0 and up to 3.0 inclusive: 0.5 and 3.0 warn, 3.01 does not.
    // Zero and negative values are passed over, so the case with region -1, which leaves all nine
    // at 0, gives no warning.
    const Case cases[] = {
        {-1, 0.0f, false}, {4, 3.0f, true}, {8, 3.01f, false}, {0, 0.5f, true}, {2, -1.0f, false},
    };
    for (const Case& c : cases) {
        Models* m = intModels();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->nprofiles(), 9);
        // Sets all the profiles back to 0, which also clears the value that the previous case put
        // into its region.
        m->m_prof_nsigma = 0.0f;
        // 2.0 is within the weak range, so if these values were looked at, the cases that expect
        // silence would fail.
        m->m_work_nsigma = 2.0f;  // the working profiles never count
        if (c.region >= 0) m->m_prof_nsigma.az(c.region) = c.value;
        intreqCheckProfileStats(putLine, putWarn);
        EXPECT_EQ(take(), c.weak ? warning : std::vector<std::string>{})
            << c.region << " " << c.value;
    }
    // The engine is shared by the program, so it is ended here and later tests start without one.
    intTerm();
}

}  // namespace
