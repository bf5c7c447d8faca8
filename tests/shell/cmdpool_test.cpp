/*
 * Exercises the command pool from single typed values up to whole commands. A text, integer or
 * real goes into an item, which reads it into a candidate, tests it and only then takes it as its
 * value; a refusal is thrown as an XCErr whose message and code are compared here. The command
 * tests build one command with definitions and another with raw typed texts, then merge the second
 * into the first. The list tests call the validators alone and through an item, with the results
 * landing in user data that the caller owns. Prompt tests replace standard input, so they need the
 * fixture's setup and teardown.
 */
#include "shell/cmdpool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

// Upper half of every expected error code; the low 16 bits hold the error number. Error 1 is
// therefore 2033 * 65536 + 1 = 133234689.
const int kFacility = 2033;
int code(int n) {
    return (kFacility << 16) | n;
}

// Runs f and returns the error's message without the "CMDPOOL:line " head, with its code.
template <typename F>
std::string errorOf(F f, int* errCode = nullptr) {
    // Only XCErr is caught. Any other exception leaves the helper and fails the calling test.
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        // Written only when an error is thrown, so a caller that passes the same variable twice
        // keeps the earlier code if the second call succeeds.
        if (errCode) *errCode = e.get();
        std::string w = e.what();
        EXPECT_EQ(w.rfind("CMDPOOL:", 0), 0u) << w;
        // The head holds a source line number that changes with edits, so the text is cut after
        // the first space to leave only the stable part.
        return w.substr(w.find(' ') + 1);
    }
    // A call that wrongly succeeds yields this text, which then shows up as a mismatch against the
    // expected message.
    return "<no error>";
}

// With menu true the item writes its menu form, otherwise its stored form. The two differ for
// reals, which carry a precision for each.
std::string text(const CmdPoolItem& item, bool menu = false) {
    std::string s;
    item.valueAsString(&s, menu);
    return s;
}

// An empty word list puts no restriction on a text item.
const std::vector<std::string> kAny;
const std::vector<std::string> kYesNo = {"Y", "N"};

}  // namespace

// ---------------------------------------------------------------------------------------
// Typed values

TEST(CmdPoolInt, ReadsDecimalHexAndRoundedRealText) {
    struct Case {
        const char* s;
        int want;
    };
    // Reading stops at a blank after the first number, so "12 34" gives 12. Text with a decimal
    // point is read as a real and rounded half to even: 2.5 becomes 2 and 3.5 becomes 4. An
    // exponent is accepted here because "1.0e3" has a point; "1e3" is refused in the next test.
    const Case kCases[] = {{"0x1F", 31}, {"0X1f", 31}, {" \t -12", -12}, {"12 34", 12},
                           {"2.5", 2},   {"3.5", 4},   {"-2.5", -2},     {"1.0e3", 1000},
                           {"+7", 7},    {"  2.5", 2}, {"-0.5", 0},      {"0x 1f", 31}};
    for (const auto& c : kCases) {
        // The default -9999 equals none of the wanted values, and the limits are wide enough that
        // no case is decided by the range test.
        CmdPoolInt item("/N*UM", "INUM", cmdArgQualifier, cmdInt, -9999, -100000, 100000);
        item.setValueFromString(c.s);
        EXPECT_EQ(item.m_value, c.want) << c.s;
    }
}

TEST(CmdPoolInt, UnreadableTextKeepsValueAndNamesTheText) {
    // A blank may lead a real but not follow it: "  2.5" is read above, "2.5 " is not. A tab may
    // lead an integer, yet "12\t3" is refused where "12 34" stops at the blank.
    const char* kBad[] = {"2.5 ", "1e3", "12a4", "0x", "", " \t ", "12\t3", ".", "0xG", "-", "+"};
    for (const char* s : kBad) {
        CmdPoolInt item("/BA*TCH", "IBATNO", cmdArgQualifier, cmdInt, 7, -999, 9999);
        // An arbitrary marker, different from the default 7, that reveals whether the failed read
        // wrote to the candidate.
        item.m_valid = 55;
        int err = 0;
        EXPECT_EQ(errorOf([&] { item.setValueFromString(s); }, &err),
                  std::string("Bad parameter-pool item=value: /BATCH [IBATNO]=\"") + s + "\"")
            << s;
        EXPECT_EQ(err, code(1));
        EXPECT_EQ(item.m_value, 7) << s;
        EXPECT_EQ(item.m_valid, 55) << "an unreadable text never reaches the candidate";
    }
}

// The candidate is stored before the range test and the value after it. "12000" therefore leaves
// m_valid at 12000 while m_value stays 1, and the message gains a reason that unreadable text does
// not get.
TEST(CmdPoolInt, OutOfRangeGivesTheReasonAndKeepsTheCandidate) {
    CmdPoolInt item("/BA*TCH", "IBATNO", cmdArgQualifier, cmdInt, 1, -999, 9999);
    EXPECT_EQ(errorOf([&] { item.setValueFromString("12000"); }),
              "Bad parameter-pool item=value: /BATCH [IBATNO]=\"12000\": value must be between "
              "-999 and 9999");
    EXPECT_EQ(item.m_value, 1);
    EXPECT_EQ(item.m_valid, 12000);
    EXPECT_EQ(errorOf([&] { item.setValueFromInt(-1000); }),
              "Bad parameter-pool item=value: /BATCH [IBATNO]=\"-1000\": value must be between "
              "-999 and 9999");
    // the real is rounded first and then shown as the integer it became
    EXPECT_EQ(errorOf([&] { item.setValueFromReal(9999.5); }),
              "Bad parameter-pool item=value: /BATCH [IBATNO]=\"10000\": value must be between "
              "-999 and 9999");
    // Rounding goes to the even neighbour, -2, and not away from zero to -3.
    item.setValueFromReal(-2.5);
    EXPECT_EQ(item.m_value, -2);
    // The limits are inclusive, so the upper bound itself is accepted.
    item.setValueFromString("9999");
    EXPECT_EQ(text(item), "9999");
    EXPECT_EQ(item.valueAsReal(), 9999.0);
}

TEST(CmdPoolInt, RealsBeyondTheIntegerRangeAreRefusedNotConverted) {
    // Limits spanning the whole int range take the range test out of play, so a refusal can only
    // come from the conversion.
    CmdPoolInt item("/N", "N", cmdArgQualifier, cmdInt, 3, INT_MIN, INT_MAX);
    // 3e10 exceeds 2147483647 and has no int form. The message quotes the real itself and carries
    // no range reason, since no integer candidate exists.
    EXPECT_EQ(errorOf([&] { item.setValueFromReal(3e10); }),
              "Bad parameter-pool item=value: /N [N]=\"3e+10\"");
    EXPECT_EQ(item.m_value, 3);
    // The size is judged after rounding: 2147483647.4 rounds down to INT_MAX and fits.
    item.setValueFromReal(2147483647.4);
    EXPECT_EQ(item.m_value, INT_MAX);
}

// Integer text is refused when its value lies outside an int, as its real form is, rather than
// wrapped around into the item's range (2^32 + 2 would read as 2).
TEST(CmdPoolInt, IntegerTextBeyondTheIntRangeIsRefusedAsTheRealFormIs) {
    struct Case {
        const char* s;
        int want;  // the value read, when ok
        bool ok;
    };
    // The accepted cases sit exactly on the int limits and the nearest refused ones lie one step
    // beyond. Hexadecimal counts as a plain magnitude, not as a bit pattern: 0xFFFFFFFF means
    // 4294967295, not -1, and is refused.
    const Case kCases[] = {
        {"2147483647", INT_MAX, true},
        {"-2147483648", INT_MIN, true},
        {"0x7FFFFFFF", INT_MAX, true},
        {"2147483647.0", INT_MAX, true},
        {"2147483648", 0, false},
        {"-2147483649", 0, false},
        {"2147483648.0", 0, false},
        {"-2147483649.0", 0, false},
        {"4294967298", 0, false},
        {"4294967298.0", 0, false},
        {"0x100000002", 0, false},
        {"0x80000000", 0, false},
        {"0xFFFFFFFF", 0, false},
        {"99999999999", 0, false},
        {"-99999999999", 0, false},
        {"123456789012345678901234567890", 0, false},
        {"-123456789012345678901234567890", 0, false},
        {"1e30", 0, false},
    };
    for (const auto& c : kCases) {
        // The item must be new for each case, because the value 3 is what proves that a refusal
        // changed nothing.
        CmdPoolInt item("/N", "N", cmdArgQualifier, cmdInt, 3, INT_MIN, INT_MAX);
        if (c.ok) {
            item.setValueFromString(c.s);
            EXPECT_EQ(item.m_value, c.want) << c.s;
            continue;
        }
        int err = 0;
        EXPECT_EQ(errorOf([&] { item.setValueFromString(c.s); }, &err),
                  std::string("Bad parameter-pool item=value: /N [N]=\"") + c.s + "\"")
            << c.s;
        EXPECT_EQ(err, code(1)) << c.s;
        EXPECT_EQ(item.m_value, 3) << c.s;
    }
}

// GLOBAL's /NSIM (0 to 9999): 2^32 + 2 ran two simulations where 10002 and the real form of
// 2^32 + 2 were refused.
TEST(CmdPoolInt, AValueThatWouldWrapIntoTheRangeIsRefused) {
    struct Case {
        const char* s;
        const char* reason;  // after the item's text
    };
    // The reason tells the two refusals apart. 10002 fits an int, reaches the range test and gets
    // the limits in its message; the others fail while being read and get none. Wrapped to 32
    // bits, 4294967297 and -4294967295 would both be 1, inside 0 to 9999.
    const Case kCases[] = {
        {"10002", ": value must be between 0 and 9999"},
        {"4294967298.0", ""},
        {"4294967298", ""},
        {"4294967297", ""},
        {"-4294967295", ""},
        {"0x100000002", ""},
    };
    for (const auto& c : kCases) {
        CmdPoolInt item("/N*SIM", "NSIM", cmdArgQualifier, cmdInt, 32, 0, 9999);
        EXPECT_EQ(
            errorOf([&] { item.setValueFromString(c.s); }),
            std::string("Bad parameter-pool item=value: /NSIM [NSIM]=\"") + c.s + "\"" + c.reason)
            << c.s;
        EXPECT_EQ(item.m_value, 32) << c.s;
    }
}

TEST(CmdPoolIntSet, AcceptsOnlyMembersAndHasNoRealForm) {
    CmdPoolIntSet item("/M*ODE", "IMODE", cmdArgQualifier, cmdIntSet, 1, {1, 4});
    // A set item does not round: "2.0" is unreadable here although a plain integer item reads
    // "2.5" as 2. The message has no reason because membership was not tested.
    EXPECT_EQ(errorOf([&] { item.setValueFromString("2.0"); }),
              "Bad parameter-pool item=value: /MODE [IMODE]=\"2.0\"");
    // 3 is a readable integer but not one of {1, 4}, so the membership test refuses it and
    // supplies the reason.
    EXPECT_EQ(errorOf([&] { item.setValueFromInt(3); }),
              "Bad parameter-pool item=value: /MODE [IMODE]=\"3\": invalid value: 3");
    // Hexadecimal text is read before the membership test, so 0x4 counts as the member 4.
    item.setValueFromString("0x4");
    EXPECT_EQ(item.valueAsInt(), 4);
    // 2^32 + 1 and 2^32 + 4 would wrap onto members
    for (const char* big : {"4294967297", "0x100000004"})
        EXPECT_EQ(errorOf([&] { item.setValueFromString(big); }),
                  std::string("Bad parameter-pool item=value: /MODE [IMODE]=\"") + big + "\"");
    EXPECT_EQ(item.valueAsInt(), 4);
    // An empty set means no restriction, as an empty word list does for texts.
    CmdPoolIntSet any("/M", "M", cmdArgQualifier, cmdIntSet, 0, {});
    any.setValueFromInt(-123456);
    EXPECT_EQ(text(any), "-123456");
}

TEST(CmdPoolReal, ReadsTrimmedTextWholeOrNotAtAll) {
    CmdPoolReal item("/W*IDTH", "WIDTH", cmdArgQualifier, cmdReal, 2, 3, 1.0, -10.0, 10.0);
    // Blanks are stripped from both ends before the whole remainder has to form a number.
    item.setValueFromString(" 1.5  ");
    EXPECT_EQ(item.m_value, 1.5);
    // Empty text reads as 0, while text made only of blanks is refused in the loop below.
    item.setValueFromString("");
    EXPECT_EQ(item.m_value, 0.0);
    // A tab is not stripped as a blank is, but it may precede the number. After the number it is
    // left over, which is why "1.5\t" fails.
    item.setValueFromString("\t-.5");
    EXPECT_EQ(item.m_value, -0.5);
    item.setValueFromString("1e-3");
    EXPECT_EQ(item.m_value, 0.001);
    for (const char* bad : {"   ", "1.5\t", "1.5x", "1,5"}) {
        // The last accepted value, 0.001, must survive every refusal in the loop.
        double before = item.m_value;
        std::string trimmed = bad;
        // The message quotes the text after blanks are removed, so the expectation repeats that
        // step. For "   " the search returns npos and the erase empties the string; a tab stays in
        // place.
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        if (!trimmed.empty()) trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        EXPECT_EQ(errorOf([&] { item.setValueFromString(bad); }),
                  "Bad parameter-pool item=value: /WIDTH [WIDTH]=\"" + trimmed + "\"")
            << bad;
        EXPECT_EQ(item.m_value, before);
    }
}

TEST(CmdPoolReal, RangeReasonIsWrittenAtMenuPrecision) {
    // The two precisions are 2 for menus and 3 for storage. Limits in the message use the first,
    // hence 0.00 and not 0.000.
    CmdPoolReal angle("/AN*GLE", "ANGLE", cmdArgQualifier, cmdReal, 2, 3, 0.0, 0.0, 360.0);
    EXPECT_EQ(errorOf([&] { angle.setValueFromString(" 361.5 "); }),
              "Bad parameter-pool item=value: /ANGLE [ANGLE]=\"361.5\": value must be between "
              "0.00 and 360.00");
    // A refused real passed as a number is quoted in general form. At menu precision -1e-06 would
    // show as zero and seem to lie inside the range.
    EXPECT_EQ(errorOf([&] { angle.setValueFromReal(-1e-6); }),
              "Bad parameter-pool item=value: /ANGLE [ANGLE]=\"-1e-06\": value must be between "
              "0.00 and 360.00");
    // A negative menu precision selects exponent notation, and the limits in the message follow
    // it.
    CmdPoolReal sci("/T", "T", cmdArgQualifier, cmdReal, -5, -6, 0.001, 0.0, 0.5);
    EXPECT_EQ(errorOf([&] { sci.setValueFromInt(1); }),
              "Bad parameter-pool item=value: /T [T]=\"1\": value must be between "
              "0.000000e+00 and 5.000000e-01");
    EXPECT_EQ(sci.m_value, 0.001);
}

TEST(CmdPoolReal, MenuAndStoredFormsFollowTheirPrecisions) {
    struct Case {
        int pmenu, pserial;
        double v;
        const char* menu;
        const char* stored;
    };
    // The sign of the menu precision picks the notation for both forms: positive gives fixed
    // point, negative an exponent with six decimals, zero general form. That is why a stored
    // precision of 2 writes 12345.678 as 1.23e+04 in the third case. A negative stored precision
    // under a positive menu one gives six decimals, so 0.5 becomes 0.500000.
    const Case kCases[] = {
        {3, 4, -9999.0, "-9999.000", "-9999.0000"},
        {-5, -6, 0.001, "1.000000e-03", "1.000000e-03"},
        {0, 2, 12345.678, "1e+04", "1.23e+04"},  // menu precision 0 selects scientific
        {1, 0, 2.25, "2.2", "2"},
        {2, -1, 0.5, "0.50", "0.500000"},
    };
    for (const auto& c : kCases) {
        CmdPoolReal item("/R", "R", cmdArgQualifier, cmdReal, c.pmenu, c.pserial, c.v, -1e9, 1e9);
        EXPECT_EQ(text(item, true), c.menu) << c.v;
        EXPECT_EQ(text(item, false), c.stored) << c.v;
    }
}

TEST(CmdPoolReal, ValueAsIntRoundsHalfToEvenWithinTheIntegerRange) {
    CmdPoolReal item("/R*EAL", "R", cmdArgQualifier, cmdReal, 3, 3, 0.0, -1e12, 1e12);
    struct Case {
        double v;
        int want;
    };
    const Case kCases[] = {{-2.5, -2},
                           {2.5, 2},
                           {3.5, 4},
                           {-9999.0, -9999},
                           {2147483647.4, INT_MAX},
                           {-2147483648.0, INT_MIN}};
    for (const auto& c : kCases) {
        // Assigning the field directly bypasses the item's limits and reading rules, so only the
        // conversion in valueAsInt is tested.
        item.m_value = c.v;
        EXPECT_EQ(item.valueAsInt(), c.want) << c.v;
    }
    // Each of these has no int form after rounding: 2147483647.5 goes to the even neighbour
    // 2147483648, one above INT_MAX, and -2147483648.6 goes to -2147483649. NaN has no integer
    // form at all.
    for (double v : {2147483647.6, 2147483647.5, -2147483648.6, std::nan("")}) {
        item.m_value = v;
        int err = 0;
        // This message gives the name as defined, star included, where the bad-value messages drop
        // the star.
        EXPECT_EQ(errorOf([&] { item.valueAsInt(); }, &err),
                  "Argument value doesn't fit in integer: /R*EAL");
        EXPECT_EQ(err, code(4));
    }
}

TEST(CmdPoolText, AllowedWordsMatchByAbbreviationAndNormalise) {
    struct Case {
        std::vector<std::string> words;
        const char* typed;
        const char* want;  // null: refused
    };
    // The star marks the shortest accepted form. "l" is enough for LINEAR, while LOG has no star
    // and must be typed in full, so "lo" matches neither word.
    const std::vector<std::string> kModes = {"L*INEAR", "LOG", "S*QRT"};
    const Case kCases[] = {
        {kYesNo, "y", "Y"},
        {kYesNo, "N", "N"},
        {kYesNo, "yes", nullptr},
        {kYesNo, "", nullptr},
        {kModes, "lin", "LINEAR"},
        {kModes, "l", "LINEAR"},
        {kModes, "lo", nullptr},
        {kModes, "log", "LOG"},
        {kModes, "linearx", nullptr},
        {kAny, "", ""},
        {kAny, " any text ", " any text "},
    };
    for (const auto& c : kCases) {
        // The default "old" is in none of the restricted lists, which shows that the constructor
        // does not test it and makes an unchanged value easy to recognise.
        CmdPoolText item("/SC*ALE", "SCALE", cmdArgQualifier, cmdText, "old", c.words);
        if (c.want) {
            item.setValueFromString(c.typed);
            // An accepted word is stored in its full upper-case spelling, not as typed: "lin"
            // becomes LINEAR. With no word list the text is kept exactly, blanks included.
            EXPECT_EQ(text(item), c.want) << c.typed;
        } else {
            EXPECT_EQ(errorOf([&] { item.setValueFromString(c.typed); }),
                      std::string("Bad parameter-pool item=value: /SCALE [SCALE]=\"") + c.typed +
                          "\": unrecognized value: " + c.typed);
            EXPECT_EQ(text(item), "old");
        }
    }
}

TEST(CmdPoolText, OnlyASwitchReadsAsANumber) {
    // A switch reads as 0 for N and 1 for Y; the argument type decides this, not the word list
    // alone.
    CmdPoolText sw("/F*LAG", "FLAG", cmdArgSwitch, cmdText, "N", kYesNo);
    EXPECT_EQ(sw.valueAsInt(), 0);
    EXPECT_EQ(sw.valueAsReal(), 0.0);
    sw.setValueFromString("y");
    EXPECT_EQ(sw.valueAsInt(), 1);
    EXPECT_EQ(sw.valueAsReal(), 1.0);
    sw.setValueFromInt(0);  // no effect on a text
    sw.setValueFromReal(0.0);
    EXPECT_EQ(text(sw), "Y");

    // Being a switch is not enough: an empty text has no number either.
    CmdPoolText emptySwitch("/E", "E", cmdArgSwitch, cmdText, "", kAny);
    // The text "5" looks like a number, but a qualifier's text is never converted.
    CmdPoolText qual("/Q*UAL", "QUAL", cmdArgQualifier, cmdText, "5", kAny);
    int err = 0;
    // The integer and real conversions have separate error numbers, 6 and 5.
    EXPECT_EQ(errorOf([&] { qual.valueAsInt(); }, &err),
              "Can't interpret argument as integer: /Q*UAL");
    EXPECT_EQ(err, code(6));
    EXPECT_EQ(errorOf([&] { qual.valueAsReal(); }, &err),
              "Can't interpret argument as real: /Q*UAL");
    EXPECT_EQ(err, code(5));
    EXPECT_EQ(errorOf([&] { emptySwitch.valueAsInt(); }),
              "Can't interpret argument as integer: /E");
}

TEST(CmdPoolItem, CopyTakesEverythingFromItsOwnClassOnly) {
    CmdPoolInt a("/A*A", "AA", cmdArgQualifier, cmdInt, 1, 0, 10);
    CmdPoolInt b("/B", "BB", cmdArgParameter, cmdInt, 5, -5, 5);
    // Value 4, candidate 3 and default 5 differ from one another, so a copy that mixed up these
    // fields would be noticed.
    b.m_value = 4;
    b.m_valid = 3;
    CmdPoolReal r("/R", "RR", cmdArgQualifier, cmdReal, 2, 3, 1.0, 0.0, 2.0);
    // Copying from another class is ignored without an error, and even the name, which both
    // classes have, stays as it was.
    a.copy(r);
    EXPECT_EQ(a.m_name, "/A*A");
    EXPECT_EQ(a.m_value, 1);
    a.copy(b);
    EXPECT_EQ(a.m_name, "/B");
    EXPECT_EQ(a.m_serial, "BB");
    EXPECT_EQ(a.m_argtype, cmdArgParameter);
    EXPECT_EQ(a.m_value, 4);
    EXPECT_EQ(a.m_default, 5);
    EXPECT_EQ(a.m_valid, 3);
    EXPECT_EQ(a.m_lo, -5);
    EXPECT_EQ(a.m_hi, 5);
    // clone returns a raw pointer that the caller must delete, hence the unique_ptr. It also keeps
    // the class when called through the base type.
    std::unique_ptr<CmdPoolItem> c(r.clone());
    EXPECT_EQ(c->getType(), cmdReal);
    EXPECT_EQ(c->nameAndSerial(), "/R [RR]");
    EXPECT_EQ(text(*c, true), "1.00");
}

namespace {

int gCalls = 0;
// Follows the validator contract: a nonzero return refuses the text, with err supplying the
// reason, and zero accepts it. The user data must point to a std::string, which receives the text
// as it was before any rewriting.
int upperValidator(const std::string& s, CmdPoolTextCustom* item, std::string* err, void* ud) {
    ++gCalls;
    *static_cast<std::string*>(ud) = s;
    if (s == "bad") {
        *err = "is bad";
        return -1;
    }
    std::string up;
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    for (char ch : s) up += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The item takes its value from m_valid after the validator accepts, so writing here replaces
    // the typed text.
    item->m_valid = up;
    return 0;
}

}  // namespace

TEST(CmdPoolTextCustom, ValidatorDecidesAndMayRewriteTheValue) {
    std::string seen;
    // The item keeps only the address of seen, which must outlive the item and its clones.
    CmdPoolTextCustom item("/L*IST", "LIST", cmdArgQualifier, cmdTextCustom, "x", upperValidator,
                           &seen);
    item.setValueFromString("abc");
    EXPECT_EQ(text(item), "ABC");
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(errorOf([&] { item.setValueFromString("bad"); }),
              "Bad parameter-pool item=value: /LIST [LIST]=\"bad\": is bad");
    // The refused text reached the validator, but the value still comes from the earlier accepted
    // one.
    EXPECT_EQ(text(item), "ABC");
    std::unique_ptr<CmdPoolItem> c(item.clone());
    c->setValueFromString("q");
    EXPECT_EQ(seen, "q") << "clones share the definer's user data";
    // Without a validator there is no test, and the text is stored as given.
    CmdPoolTextCustom free("/F", "F", cmdArgQualifier, cmdTextCustom, "", nullptr, nullptr);
    free.setValueFromString("anything at all");
    EXPECT_EQ(text(free), "anything at all");
}

namespace {

// Answers for the console prompts, fed through standard input from a file in a fresh
// temporary directory.
class CmdPoolPrompt : public ::testing::Test {
  protected:
    // The process id keeps test programs running at the same time out of each other's directory.
    void SetUp() override {
        mDir =
            std::filesystem::temp_directory_path() / ("cmdpool_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override {
        // Standard input is moved off the answer file before the directory goes, so a later read
        // meets end of file instead of leftover answers.
        std::freopen("/dev/null", "r", stdin);
        std::filesystem::remove_all(mDir);
    }
    void answer(const std::string& lines) {
        std::string name = (mDir / "answers.txt").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is reopened for reading.
        std::ofstream(name) << lines;
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_NE(std::freopen(name.c_str(), "r", stdin), nullptr);
        // An end-of-file or failure state left by earlier input would make each later read from
        // cin fail at once.
        std::cin.clear();
    }
    std::filesystem::path mDir;
};

}  // namespace

TEST_F(CmdPoolPrompt, AsksAgainUntilTheValueIsAccepted) {
    CmdPoolInt batch("/BA*TCH", "IBATNO", cmdArgQualifier, cmdInt, 1, -999, 9999);
    // The first answer is above 9999 and is refused; the second is read as hexadecimal and gives
    // 16.
    answer("12000\n0x10\n");
    testing::internal::CaptureStdout();
    batch.promptConsole("Batch number");
    // Text still buffered in cout has to be written while the capture is active, or it would be
    // missing from the captured output.
    std::cout.flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(batch.m_value, 16);
    // The prompt shows the current value in brackets, here the default 1.
    EXPECT_NE(out.find("Batch number [1] "), std::string::npos) << out;
    EXPECT_NE(out.find("Bad parameter-pool item=value: /BATCH [IBATNO]=\"12000\": value must be "
                       "between -999 and 9999\n"),
              std::string::npos)
        << out;

    CmdPoolText mode("/M*ODE", "MODE", cmdArgQualifier, cmdText, "LOG", {"L*INEAR", "LOG"});
    // The prompt uses the same word matching as a direct set, so "lin" ends up as LINEAR after the
    // unknown word is reported.
    answer("maybe\nlin\n");
    testing::internal::CaptureStdout();
    mode.promptConsole("Mode");
    std::cout.flush();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(mode), "LINEAR");
    EXPECT_NE(out.find("unrecognized value: maybe"), std::string::npos) << out;

    CmdPoolReal width("/W", "W", cmdArgQualifier, cmdReal, 2, 3, 0.5, 0.0, 1.0);
    // Passing this blank on to the item would store 0, since an empty text reads as 0 for a real.
    // The value 0.5 shows that the prompt leaves the item alone.
    answer("\n");
    testing::internal::CaptureStdout();
    width.promptConsole("Width");
    std::cout.flush();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(width.m_value, 0.5) << "a blank answer keeps the value";
}

// ---------------------------------------------------------------------------------------
// Commands and arguments

namespace {

// Shared definition for the tests below. The trailing arguments are the required flag, menu
// letter, place among arguments with the same letter, and menu number. B and S are each used twice
// with places 0 and 1, and only /READ is on menu 1. /BA*TCH and /BM*ON have different shortest
// forms, so "/b" names neither.
std::unique_ptr<CmdCommand> makeIntegrate() {
    auto c = std::make_unique<CmdCommand>("I*NTEGRATE", "INTEGRATE", false);
    c->addArgText(cmdArgParameter, "$1", "FILE", "File", "frames", kAny, true, 'F', 0, 0);
    c->addArgInt(cmdArgQualifier, "/BA*TCH", "IBATNO", "Batch", 1, -999, 9999, false, 'B', 0, 0);
    c->addArgInt(cmdArgQualifier, "/BM*ON", "BMON", "Monitor", 0, 0, 10, false, 'B', 1, 0);
    c->addArgText(cmdArgQualifier, "/AP*PEND", "IAPPEND", "Append", "N", kYesNo, false, 'A', 0, 0);
    c->addArgReal(cmdArgQualifier, "/W*IDTH", "WIDTH", "Width", 2, 3, 1.5, -10, 10, false, 'S', 0,
                  0);
    c->addArgInt(cmdArgQualifier, "/S*IZE", "SIZE", "Size", 3, 0, 100, false, 'S', 1, 0);
    c->addArgText(cmdArgSwitch, "/RE*AD", "READ", "Read", "N", kYesNo, false, 'R', 0, 1);
    return c;
}

// A command as the reader builds it from a typed line.
std::unique_ptr<CmdCommand> typed(const std::vector<std::pair<std::string, std::string>>& args) {
    auto c = std::make_unique<CmdCommand>();
    c->m_name = "int";
    for (const auto& [name, value] : args) {
        // The first character alone decides the kind: "$" marks a parameter given by position,
        // anything else a qualifier.
        CmdArgType t = name[0] == '$' ? cmdArgParameter : cmdArgQualifier;
        // Every value is held as unrestricted text, even for numeric arguments. It is interpreted
        // only when merge hands it to the defined argument.
        c->addArgText(t, name, "", "", value, kAny);
    }
    return c;
}

// The result follows the order of the map's keys, not the order in which arguments were typed or
// defined.
std::vector<std::string> presentArgs(const CmdCommand& c) {
    std::vector<std::string> v;
    for (const auto& kv : c.m_arg)
        if (kv.second->m_present) v.push_back(kv.first);
    return v;
}

}  // namespace

TEST(CmdLessThan, OrdersCaseBlindWithPrefixesFirst) {
    CmdLessThan lt;
    EXPECT_TRUE(lt("$1", "$A"));
    EXPECT_TRUE(lt("$A", "/A"));
    // The shorter name comes first when it is a prefix of the other, whatever the case.
    EXPECT_TRUE(lt("/AB", "/abc"));
    EXPECT_FALSE(lt("/abc", "/AB"));
    // Neither order holds between "/ab" and "/AB", so a map using this comparison treats them as
    // one key.
    EXPECT_FALSE(lt("/ab", "/AB"));
    EXPECT_FALSE(lt("/AB", "/ab"));
    EXPECT_TRUE(lt("$9", "$A"));
}

TEST(CmdCommand, FindsArgumentsByFullNameOrAbbreviation) {
    auto c = makeIntegrate();
    struct Case {
        const char* name;
        bool abbr;
        const char* want;  // key of the argument found, null for none
    };
    // "/a" fails because the definition /AP*PEND needs two letters, and "/appendx" because it runs
    // past the full name. With abbr false only the full key matches, in either case; the starred
    // spelling is a definition and not a key.
    const Case kCases[] = {
        {"/ap", true, "/APPEND"},      {"/a", true, nullptr},
        {"/appendx", true, nullptr},   {"/bm", true, "/BMON"},
        {"/ba", true, "/BATCH"},       {"/b", true, nullptr},
        {"/append", false, "/APPEND"}, {"/AP*PEND", false, nullptr},
        {"/ap", false, nullptr},       {"$1", true, "$1"},
        {"-ap", true, nullptr},
    };
    for (const auto& k : kCases) {
        CmdArgument* a = c->findArg(k.name, k.abbr);
        if (!k.want) {
            EXPECT_EQ(a, nullptr) << k.name;
        } else {
            ASSERT_NE(a, nullptr) << k.name;
            // Comparing addresses proves that the search returns the stored argument itself, so
            // changes made through it reach the command.
            EXPECT_EQ(a, c->m_arg.at(k.want)) << k.name;
        }
    }
    EXPECT_EQ(c->m_noabr, "INTEGRATE");
    // The serial index refers to the same object as the name index, not to a second copy.
    EXPECT_EQ(c->m_ser.at("IBATNO"), c->m_arg.at("/BATCH"));
    // keys are walked in name order, "$" before "/"
    std::vector<std::string> keys;
    for (const auto& kv : c->m_arg) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"$1", "/APPEND", "/BATCH", "/BMON", "/READ", "/SIZE",
                                              "/WIDTH"}));
}

TEST(CmdCommand, ValueAccessByNameReportsUnknownNames) {
    auto c = makeIntegrate();
    // The flag allows abbreviations and does not choose a form. The text is the stored form, with
    // three decimals from /WIDTH's second precision.
    EXPECT_EQ(c->getArgAsString("/wi", true), "1.500");
    EXPECT_EQ(c->getArgAsReal("/WIDTH", false), 1.5);
    EXPECT_EQ(c->getArgAsInt("/re", true), 0);
    c->setArgFromString("/re", "y", true);
    EXPECT_EQ(c->getArgAsInt("/READ", false), 1);
    // 41.5 lies halfway and goes to the even neighbour 42.
    c->setArgFromReal("/ba", 41.5, true);
    EXPECT_EQ(c->getArgAsInt("/BATCH", false), 42);
    c->setArgFromInt("/APPEND", 1, false);  // a number does not reach a text
    EXPECT_EQ(c->getArgAsString("/APPEND", false), "N");
    int err = 0;
    // Access by an unknown name throws, whereas findArg returns null for it. The name is quoted as
    // the caller wrote it.
    EXPECT_EQ(errorOf([&] { c->getArgAsInt("/Foo", true); }, &err),
              "Unrecognized command argument: /Foo");
    EXPECT_EQ(err, code(3));
    EXPECT_EQ(errorOf([&] { c->getArgAsInt("$1", true); }),
              "Can't interpret argument as integer: $1");
    EXPECT_TRUE(presentArgs(*c).empty()) << "sets do not mark arguments present";
}

TEST(CmdCommand, AddingAnExistingNameReplacesTheArgument) {
    CmdCommand c("X", "X", false);
    c.addArgInt(cmdArgQualifier, "/A*BC", "S1", "p", 1, 0, 9);
    // Differs from the first only in case and star, so both reduce to the same key and the new
    // argument takes the old one's place.
    c.addArgInt(cmdArgQualifier, "/abc", "S2", "q", 2, 0, 9);
    ASSERT_EQ(c.m_arg.size(), 1u);
    EXPECT_EQ(c.m_ser.size(), 1u) << "no serial may keep the replaced argument";
    EXPECT_EQ(c.m_ser.at("S2"), c.m_arg.begin()->second);
    EXPECT_EQ(c.getArgAsInt("/ABC", false), 2);
    // Copying afterwards also checks that both indexes were left consistent by the replacement.
    CmdCommand d;
    d.copy(c);
    EXPECT_EQ(d.getArgAsInt("/abc", false), 2);
}

TEST(CmdCommand, DeepCopyIsIndependent) {
    auto c = makeIntegrate();
    // Set on the source only, so the flag can appear in the copy only by being copied.
    c->m_arg.at("/READ")->setLegacy();
    CmdCommand d;
    d.copy(*c);
    EXPECT_EQ(d.m_name, "I*NTEGRATE");
    EXPECT_EQ(d.m_noabr, "INTEGRATE");
    EXPECT_EQ(d.m_serial, "INTEGRATE");
    ASSERT_EQ(d.m_arg.size(), c->m_arg.size());
    ASSERT_EQ(d.m_ser.size(), c->m_ser.size());
    for (const auto& kv : d.m_arg) {
        // Arguments and items must both be new objects, and the copy's serial index must point to
        // its own arguments. An index still pointing into the source would dangle once the source
        // is destroyed.
        EXPECT_NE(kv.second, c->m_arg.at(kv.first)) << kv.first;
        EXPECT_NE(kv.second->m_item.get(), c->m_arg.at(kv.first)->m_item.get()) << kv.first;
        EXPECT_EQ(d.m_ser.at(kv.second->m_item->m_serial), kv.second) << kv.first;
    }
    EXPECT_TRUE(d.m_arg.at("/READ")->m_legacy);
    EXPECT_EQ(d.m_arg.at("/BMON")->m_menuseq, 1);
    d.setArgFromInt("/BATCH", 77, false);
    EXPECT_EQ(c->getArgAsInt("/BATCH", false), 1);
    EXPECT_EQ(d.getArgAsInt("/BATCH", false), 77);
}

TEST(CmdCommand, MergeAppliesTypedValuesAndMarksThemPresent) {
    auto c = makeIntegrate();
    // Mixes exact, abbreviated and lower-case names. Each text is converted by the defined item,
    // so "12" becomes an integer and "y" the word Y.
    auto t = typed({{"$1", "run1"}, {"/BA", "12"}, {"/ap", "y"}, {"/w", ""}});
    // Starts nonempty to show that a successful merge clears it.
    std::string err = "x";
    EXPECT_TRUE(c->merge(*t, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(c->getArgAsString("$1", false), "run1");
    EXPECT_EQ(c->getArgAsInt("/BATCH", false), 12);
    EXPECT_EQ(c->getArgAsString("/APPEND", false), "Y");
    EXPECT_EQ(c->getArgAsReal("/WIDTH", false), 0.0) << "an empty real reads 0";
    EXPECT_EQ(presentArgs(*c), (std::vector<std::string>{"$1", "/APPEND", "/BATCH", "/WIDTH"}));

    // a second merge describes itself only
    auto t2 = typed({{"$1", "run2"}, {"/size", "9"}});
    EXPECT_TRUE(c->merge(*t2, &err));
    EXPECT_EQ(presentArgs(*c), (std::vector<std::string>{"$1", "/SIZE"}));
}

// A missing required argument makes merge return false with a message, unlike a bad value or
// unknown name, which throws. The other typed values have already been applied by then and are not
// undone.
TEST(CmdCommand, MergeReportsAMissingRequiredParameter) {
    auto c = makeIntegrate();
    std::string err;
    auto t = typed({{"$1", ""}, {"/BA", "5"}});
    EXPECT_FALSE(c->merge(*t, &err));
    // named, with what it is and where the command line gives it
    EXPECT_EQ(err,
              "Required argument $1 is missing (File): give it as the 1st value after INTEGRATE");
    EXPECT_EQ(c->getArgAsString("$1", false), "frames") << "an empty parameter keeps the value";
    EXPECT_EQ(c->getArgAsInt("/BATCH", false), 5) << "values set before the test stay";
    EXPECT_FALSE(c->m_arg.at("$1")->m_present);
}

TEST(CmdCommand, AMissingRequiredArgumentIsNamedWithHowToGiveIt) {
    struct Case {
        CmdArgType type;
        const char* name;
        const char* want;
        // Used by the cases that do not give a prompt of their own.
        const char* prompt = "Thing";
    };
    // The position comes from the character after "$": digits 1 to 9 count directly and A
    // continues as 10. A qualifier is shown with its full name, and a shorter form is offered only
    // when its definition has a star.
    const Case kCases[] = {
        {cmdArgParameter, "$2",
         "Required argument $2 is missing (Thing): give it as the 2nd value "
         "after SORT"},
        // a prompt that leaves its parenthesis open is closed, and the shortest form said
        {cmdArgQualifier, "/LI*STFILE",
         "Required argument /LI*STFILE is missing (Listing ($LOG appends)): give it as "
         "/LISTFILE=value, or as short as /LI",
         "Listing ($LOG appends"},
        {cmdArgQualifier, "/TITLE",
         "Required argument /TITLE is missing (Thing): give it as "
         "/TITLE=value"},
        {cmdArgParameter, "$3",
         "Required argument $3 is missing (Thing): give it as the 3rd value "
         "after SORT"},
        {cmdArgParameter, "$A",
         "Required argument $A is missing (Thing): give it as the 10th "
         "value after SORT"},
        {cmdArgQualifier, "/O*RIENTATION",
         "Required argument /O*RIENTATION is missing (Thing): "
         "give it as /ORIENTATION=value, or as short as /O"},
    };
    for (const Case& c : kCases) {
        CmdCommand cmd("SO*RT", "SORT", false);
        // The default "x" does not satisfy the requirement; a required argument has to be typed.
        cmd.addArgText(c.type, c.name, "ITEM", c.prompt, "x", kAny, true, 'T', 0, 0);
        std::string err;
        EXPECT_FALSE(cmd.merge(*typed({}), &err)) << c.name;
        EXPECT_EQ(err, c.want);
    }
}

TEST(CmdCommand, MergeIsAllOrNothing) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> args;
        const char* error;
    };
    // In the first case $1 and /APPEND sort before the bad /BATCH, so storing values one by one
    // would already have changed both. An empty text is refused for the integer /SIZE although the
    // real /WIDTH accepts it as 0.
    const Case kCases[] = {
        {{{"$1", "new"}, {"/APPEND", "Y"}, {"/BATCH", "12000"}},
         "Bad parameter-pool item=value: /BATCH [IBATNO]=\"12000\": value must be between -999 "
         "and 9999"},
        {{{"$1", "new"}, {"/size", ""}}, "Bad parameter-pool item=value: /SIZE [SIZE]=\"\""},
        {{{"$1", "new"}, {"/FOO", "1"}}, "Unrecognized command argument: INTEGRATE /FOO"},
        {{{"$1", "new"}, {"/a", "1"}}, "Unrecognized command argument: INTEGRATE /a"},
    };
    for (const auto& k : kCases) {
        auto c = makeIntegrate();
        // Stands for a flag left by an earlier merge. It is cleared even though this merge throws,
        // so presence is not restored along with the values.
        c->m_arg.at("/SIZE")->m_present = true;
        auto t = typed(k.args);
        std::string err;
        EXPECT_EQ(errorOf([&] { c->merge(*t, &err); }), k.error);
        EXPECT_EQ(c->getArgAsString("$1", false), "frames") << k.error;
        EXPECT_EQ(c->getArgAsString("/APPEND", false), "N") << k.error;
        EXPECT_EQ(c->getArgAsInt("/BATCH", false), 1) << k.error;
        EXPECT_TRUE(presentArgs(*c).empty()) << "present flags were cleared first";
    }
}

TEST(CmdCommand, MergeOfTwoKeysForOneArgumentKeepsTheLater) {
    auto c = makeIntegrate();
    // "/BAT" and "/BATCH" are two separate keys in the typed command and meet only when both are
    // resolved to the defined argument.
    auto t = typed({{"$1", "f"}, {"/BAT", "3"}, {"/BATCH", "4"}});
    std::string err;
    EXPECT_TRUE(c->merge(*t, &err));
    // "/BAT" sorts before "/BATCH", so "/BATCH" is applied last
    EXPECT_EQ(c->getArgAsInt("/BATCH", false), 4);
}

// The typed name may be abbreviated, while the argument asked about is given by its full key. Null
// covers both an argument that was not typed and a name this command does not define.
TEST(CmdCommand, MatchTellsWhetherATypedCommandGaveAnArgument) {
    auto c = makeIntegrate();
    EXPECT_NE(c->match(*typed({{"/rea", "Y"}}), "/READ"), nullptr);
    EXPECT_EQ(c->match(*typed({{"/ba", "1"}}), "/READ"), nullptr);
    EXPECT_EQ(c->match(*typed({{"/rea", "Y"}}), "/NONE"), nullptr);
    EXPECT_EQ(c->match(*typed({}), "/READ"), nullptr);
}

TEST(CmdCommand, FindMenuLetterCountsAndPicksBySequence) {
    auto c = makeIntegrate();
    int n = -1;
    // The letter matches in either case, followed by the menu and the place within the letter. The
    // count covers all arguments with that letter on the menu, so it is 2 although place 1 selects
    // only /SIZE.
    CmdArgument* a = c->findMenuLetter('s', 0, 1, &n);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, c->m_arg.at("/SIZE"));
    EXPECT_EQ(n, 2);
    // The count is optional, so a null pointer is accepted.
    EXPECT_EQ(c->findMenuLetter('S', 0, 0, nullptr), c->m_arg.at("/WIDTH"));
    EXPECT_EQ(c->findMenuLetter('Z', 0, 0, &n), nullptr);
    // The count is also written when nothing is found, replacing the earlier 2.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c->findMenuLetter('r', 0, 0, &n), nullptr) << "/READ is on menu 1";
    EXPECT_EQ(c->findMenuLetter('r', 1, 0, &n), c->m_arg.at("/READ"));
    EXPECT_EQ(n, 1);
}

namespace {
// Global because the print callback receives only the line and has no pointer for user data. It
// has to be cleared before each use.
std::vector<std::string> gLines;
int collect(const std::string& s) {
    gLines.push_back(s);
    return 0;
}
}  // namespace

TEST(CmdCommand, PrintListsTheCommandAndEveryArgument) {
    CmdCommand c("C*ONFIGURE", "CONFIGURE", true);
    c.addArgInt(cmdArgQualifier, "/N*ROWS", "NROWS", "Rows", 512, 512, 8192);
    // An argument may have an empty serial, which prints as empty brackets.
    c.addArgText(cmdArgQualifier, "/ED*IT", "", "", "N", kYesNo)->setLegacy();
    gLines.clear();
    c.print(collect);
    // One line for the command and one for each argument. /EDIT comes before /NROWS although it
    // was added second, since printing follows the key order.
    ASSERT_EQ(gLines.size(), 3u);
    // Addresses change from run to run, so they are matched by a pattern while the rest of the
    // line is fixed.
    EXPECT_TRUE(std::regex_match(gLines[0], std::regex(R"(Command C\*ONFIGURE \[CONFIGURE\] at )"
                                                       R"(address 0x[0-9a-f]+, preamble = 1)")))
        << gLines[0];
    EXPECT_TRUE(std::regex_match(
        gLines[1],
        std::regex(R"(Argument at 0x[0-9a-f]+: /ED\*IT -> /EDIT \[\] \(\*\*LEGACY\*\*\) = N)")))
        << gLines[1];
    // The place for the legacy mark stays empty here, which leaves the two spaces before the
    // equals sign.
    EXPECT_TRUE(std::regex_match(
        gLines[2], std::regex(R"(Argument at 0x[0-9a-f]+: /N\*ROWS -> /NROWS \[NROWS\]  = 512)")))
        << gLines[2];
}

// ---------------------------------------------------------------------------------------
// List validators

TEST(CmdListOfIntValidator, FillsTestsAndReportsPositions) {
    struct Case {
        const char* list;
        int lo, hi;
        int result;
        int nfound;
        std::vector<int> vals;
        const char* reason;
    };
    // Failure returns minus the position of the first bad entry. Short lists are padded to
    // m_minvals with the last value, "1 2" giving 1 2 2 2, and longer ones are kept whole. The
    // range test runs after that, so "7" leaves four sevens behind and "" fails on a padded 0 at
    // position 1. An empty entry repeats the value before it. An unreadable entry stops the parse,
    // leaves zeros from there on and makes m_nfound negative too.
    const Case kCases[] = {
        {"1 2", 0, 5, 0, 2, {1, 2, 2, 2}, ""},
        {"7", 0, 5, -1, 1, {7, 7, 7, 7}, "Integer at position 1 in list is out of range [0,5]"},
        {"1 x", 0, 5, -2, -2, {1, 0, 0, 0}, "Can't interpret integer at position 2 in list"},
        {"", 1, 8, -1, 0, {0, 0, 0, 0}, "Integer at position 1 in list is out of range [1,8]"},
        {"1,,0x3,4,5", 0, 5, 0, 5, {1, 1, 3, 4, 5}, ""},
        {"1 2 3 9",
         0,
         5,
         -4,
         4,
         {1, 2, 3, 9},
         "Integer at position 4 in list is out of range [0,5]"},
        // entries beyond the int range would wrap to 1 and 3
        {"1 4294967297",
         0,
         5,
         -2,
         -2,
         {1, 0, 0, 0},
         "Can't interpret integer at position 2 in list"},
        {"0x100000003",
         0,
         5,
         -1,
         -1,
         {0, 0, 0, 0},
         "Can't interpret integer at position 1 in list"},
    };
    for (const auto& c : kCases) {
        CmdListOfIntUserData ud;
        ud.m_lo = c.lo;
        ud.m_hi = c.hi;
        ud.m_minvals = 4;
        std::string reason;
        // The item may be null, since this validator never needs to rewrite the text.
        EXPECT_EQ(cmdListOfIntValidator(c.list, nullptr, &reason, &ud), c.result) << c.list;
        EXPECT_EQ(ud.m_nfound, c.nfound) << c.list;
        EXPECT_EQ(ud.m_vals, c.vals) << c.list;
        EXPECT_EQ(reason, c.reason) << c.list;
    }
}

TEST(CmdListOfEnumValidator, ReadsNumbersAndWordsIntoANormalForm) {
    struct Case {
        const char* list;
        int result;
        int nfound;
        std::vector<int> vals;
        const char* normal;  // value of the item afterwards
        const char* reason;
    };
    // An empty entry repeats the value before it, or 1 at the start, so ",2" gives 1 2 and then
    // padding. Words are written out in full and joined by commas, while numbers stay as typed:
    // "0x2 al" becomes "0x2,ALPHA". Padding goes into m_vals but not into the text. On failure
    // m_nfound is minus the position and the bad entry is not stored, unlike in the integer list.
    const Case kCases[] = {
        {"b", 0, 1, {2, 2, 2}, "BETA", ""},
        {"1,,b", 0, 3, {1, 1, 2}, "1,BETA", ""},
        {",2", 0, 2, {1, 2, 2}, ",2", ""},
        {"0x2 al", 0, 2, {2, 1, 1}, "0x2,ALPHA", ""},
        {"", 0, 0, {1, 1, 1}, "", ""},
        {"c", -1, -1, {1, 1, 1}, "old", "Input item 1 is not in {A*LPHA,B*ETA}"},
        {"5", -1, -1, {1, 1, 1}, "old", "Input item 1 is out of range [1,2]"},
        {"a,b,gamma,a", -3, -3, {1, 2, 1}, "old", "Input item 3 is not in {A*LPHA,B*ETA}"},
        // numbers beyond the int range would wrap to 1 and 2
        {"4294967297", -1, -1, {1, 1, 1}, "old", "Input item 1 is out of range [1,2]"},
        {"a,0x100000002", -2, -2, {1, 1, 1}, "old", "Input item 2 is out of range [1,2]"},
        {"-99999999999", -1, -1, {1, 1, 1}, "old", "Input item 1 is out of range [1,2]"},
    };
    for (const auto& c : kCases) {
        CmdListOfEnumUserData ud;
        ud.m_names = {"A*LPHA", "B*ETA"};
        // Words are numbered from m_ibase, so A*LPHA is 1 and B*ETA is 2, the same values the list
        // may give as numbers.
        ud.m_ibase = 1;
        ud.m_lo = 1;
        ud.m_hi = 2;
        ud.m_minvals = 3;
        CmdPoolTextCustom item("/L*ATT", "LATT", cmdArgQualifier, cmdTextCustom, "old",
                               cmdListOfEnumValidator, &ud);
        if (c.result == 0) {
            item.setValueFromString(c.list);
        } else {
            EXPECT_EQ(errorOf([&] { item.setValueFromString(c.list); }),
                      std::string("Bad parameter-pool item=value: /LATT [LATT]=\"") + c.list +
                          "\": " + c.reason);
        }
        EXPECT_EQ(ud.m_nfound, c.nfound) << c.list;
        EXPECT_EQ(ud.m_vals, c.vals) << c.list;
        EXPECT_EQ(text(item), c.normal) << c.list;

        // without an item the same list is parsed and tested, and nothing is rewritten
        CmdListOfEnumUserData bare = ud;
        std::string reason;
        EXPECT_EQ(cmdListOfEnumValidator(c.list, nullptr, &reason, &bare), c.result) << c.list;
        EXPECT_EQ(bare.m_vals, c.vals) << c.list;
        EXPECT_EQ(reason, c.reason) << c.list;
    }
}

TEST(CmdListOfIntValidator, AsAnItemValidatorKeepsTheTextAsTyped) {
    CmdListOfIntUserData ud;
    ud.m_lo = -8;
    ud.m_hi = 8;
    ud.m_minvals = 8;
    CmdPoolTextCustom item("/SM*AP", "SMAP", cmdArgQualifier, cmdTextCustom, "1",
                           cmdListOfIntValidator, &ud);
    item.setValueFromString("1 1 2 -2");
    EXPECT_EQ(text(item), "1 1 2 -2");
    // Four numbers were typed and the last, -2, fills the remaining places up to m_minvals = 8.
    // m_nfound keeps the typed count, which is how a caller tells given values from padding.
    EXPECT_EQ(ud.m_vals, (std::vector<int>{1, 1, 2, -2, -2, -2, -2, -2}));
    EXPECT_EQ(ud.m_nfound, 4);
    EXPECT_EQ(errorOf([&] { item.setValueFromString("9"); }),
              "Bad parameter-pool item=value: /SMAP [SMAP]=\"9\": Integer at position 1 in list "
              "is out of range [-8,8]");
    // The refusal protects the item's text only. The table for this validator shows that an
    // out-of-range list still leaves its own numbers in m_vals.
    EXPECT_EQ(text(item), "1 1 2 -2");
}
