/*
 * Feeds typed answers to the console prompts and checks both the value returned and the exact
 * prompt and complaint text. Each test writes its answers to a temporary file, reopens stdin on it
 * and starts capturing stdout through input(), then calls the prompts and collects the text with
 * output(). The two calls must come in pairs, because Google Test allows one stdout capture at a
 * time.
 */
#include "console/ask_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Standard input from a file holding `text`; standard output captured.
class Prompts : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ask_lib_test_XXXXXX";
        // mkstemp creates the file and writes its final name into tmpl. The descriptor is closed
        // at once because the later steps open the file by name.
        const int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        m_path = tmpl;
    }
    void TearDown() override { std::remove(m_path.c_str()); }

    void input(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before stdin is reopened on it. Reopening also drops buffered input and the end-of-file
        // state of an earlier round.
        std::ofstream(m_path, std::ios::binary) << text;
        ASSERT_NE(std::freopen(m_path.c_str(), "r", stdin), nullptr);
        testing::internal::CaptureStdout();
    }
    std::string output() { return testing::internal::GetCapturedStdout(); }

    std::string m_path;
};

TEST_F(Prompts, YesNoTakesOneLetterAndComplainsAboutWords) {
    // The blank line takes the default, " n " is no, "yes" is refused and asked again, and the Y
    // between tabs is accepted.
    input("\n n \nyes\n\tY\t\n");
    EXPECT_TRUE(yask("Save? ", true));
    EXPECT_FALSE(yask("Save? ", true));
    EXPECT_TRUE(yask("Go? ", false));
    EXPECT_EQ(output(),
              "Save? (Y/N) [Y] Save? (Y/N) [Y] Go? (Y/N) [N] "
              "\nPlease enter Y or N (case insensitive)...\nGo? (Y/N) [N] ");
}

TEST_F(Prompts, TextIsReturnedAsTypedUnlessBlank) {
    // Three blanks count as no answer and give the default, but " a " keeps its blanks.
    input("   \n a \n");
    EXPECT_EQ(sask("File", "zenta.ini"), "zenta.ini");
    EXPECT_EQ(sask("File", "zenta.ini"), " a ");
    EXPECT_EQ(output(), "File [zenta.ini] File [zenta.ini] ");
}

TEST_F(Prompts, RealsMustFillTheWholeAnswer) {
    // Leading blanks are accepted and trailing ones are not, so "2.5 " and "2,5" are refused
    // before -7.25 is taken.
    input("2.5e-3\n2.5 \n2,5\n  -7.25\n");
    EXPECT_DOUBLE_EQ(ask("Sigma", 1.5), 0.0025);
    EXPECT_DOUBLE_EQ(ask("Sigma", 1.5), -7.25);
    EXPECT_EQ(output(),
              "Sigma [1.50000] Sigma [1.50000] "
              "\nCan't interpret \"2.5 \" as real. Please re-enter...\nSigma [1.50000] "
              "\nCan't interpret \"2,5\" as real. Please re-enter...\nSigma [1.50000] ");
}

TEST_F(Prompts, RealsThatAreNotFiniteAreAskedAgain) {
    // 1e999 is beyond the range of a double and is refused like a written "inf".
    input("nan\ninf\n1e999\n-1e999\n3\n");
    EXPECT_DOUBLE_EQ(ask("Sigma", 1.5), 3.0);
    const std::string out = output();
    for (const char* bad : {"nan", "inf", "1e999", "-1e999"})
        EXPECT_NE(out.find(std::string("Can't interpret \"") + bad + "\" as real."),
                  std::string::npos)
            << bad << ": " << out;
}

TEST_F(Prompts, AnAnswerHoldingANulByteIsAskedAgain) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. The literal is split because "\07" would be read
    // as one octal escape. A parser that stopped at the NUL would accept 6.819170.
    const std::string real =
        "6.819170\0"
        "7e-02"s;
    input(real + "\n1.5\n");
    EXPECT_DOUBLE_EQ(ask("Ort", 0.5), 1.5);
    EXPECT_EQ(output(), "Ort [0.500000] \nCan't interpret \"" + real +
                            "\" as real. Please re-enter...\nOrt [0.500000] ");
    // Read up to the NUL this would pass as -10, so the complaint must come from looking at the
    // full length.
    const std::string integer =
        "-10\0"
        "5000000"s;
    input(integer + "\n9\n");
    EXPECT_EQ(iask("N", 5), 9);
    EXPECT_EQ(output(),
              "N [5] \nCan't interpret \"" + integer + "\" as integer. Please re-enter...\nN [5] ");
}

TEST_F(Prompts, RealDefaultsShowSixSignificantDigits) {
    struct Case {
        double dflt;
        const char* shown;
    };
    const Case kCases[] = {
        {2.0, "x [2.00000] "}, {0.5, "x [0.500000] "}, {-9999.0, "x [-9999.00] "}};
    for (const auto& c : kCases) {
        input("\n");
        // The comparison is exact: the default comes back as passed in, not as rounded for
        // display.
        EXPECT_EQ(ask("x", c.dflt), c.dflt);
        EXPECT_EQ(output(), c.shown);
    }
}

TEST_F(Prompts, IntegersInDecimalHexOrRoundedReals) {
    struct Case {
        const char* answer;
        int want;
    };
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. The smallest
    // int is written as -2147483647 - 1 because 2147483648 does not fit an int before the minus is
    // applied.
    const Case kCases[] = {{"0x1F", 31},
                           {"0X1f", 31},
                           {"-12", -12},
                           {"+7", 7},
                           {"2.5", 2},
                           {"3.5", 4},
                           {"-2.5", -2},
                           {"1e3", 1000},
                           {"  42", 42},
                           {"2147483647", 2147483647},
                           {"-2147483648", -2147483647 - 1},
                           {"0x7FFFFFFF", 2147483647},
                           {"2147483647.0", 2147483647}};
    for (const auto& c : kCases) {
        input(std::string(c.answer) + "\n");
        EXPECT_EQ(iask("N", 5), c.want) << c.answer;
        EXPECT_EQ(output(), "N [5] ") << c.answer;
    }
}

TEST_F(Prompts, UnreadableIntegersAreAskedAgain) {
    // values just beyond the int range, 2^32 + 2 (which would wrap to 2) and huge ones, in
    // integer and real forms
    const char* const kBad[] = {"1e10",
                                "12 ",
                                "-",
                                "0x",
                                "abc",
                                "2147483648",
                                "-2147483649",
                                "4294967298",
                                "4294967298.0",
                                "99999999999",
                                "-99999999999",
                                "0x80000000",
                                "0xFFFFFFFF",
                                "0x1FFFFFFFF",
                                "2147483648.0",
                                "-2147483649.0",
                                "123456789012345678901234567890"};
    for (const char* bad : kBad) {
        // The 9 ends the retry, so the expected output holds exactly one complaint and two
        // prompts.
        input(std::string(bad) + "\n9\n");
        EXPECT_EQ(iask("N", 5), 9) << bad;
        EXPECT_EQ(output(), std::string("N [5] \nCan't interpret \"") + bad +
                                "\" as integer. Please re-enter...\nN [5] ");
    }
}

TEST_F(Prompts, EndOfInputKeepsEveryDefault) {
    input("");
    EXPECT_TRUE(yask("a ", true));
    EXPECT_EQ(sask("b", "d"), "d");
    EXPECT_EQ(ask("c", 1.0), 1.0);
    EXPECT_EQ(iask("d", 3), 3);
    // The text is not checked, but the capture has to be ended before the next test starts its
    // own.
    output();
}

TEST_F(Prompts, AnAnswerLongerThanTheBufferDoesNotSpillIntoTheNextPrompt) {
    const std::string longLine(3000, 'q');
    // Of the 3000 letters 1023 are returned and the other 1977 must be discarded, or the second
    // prompt would receive them in place of "second".
    input(longLine + "\nsecond\n17\n");
    EXPECT_EQ(sask("a", "d"), longLine.substr(0, 1023));
    EXPECT_EQ(sask("b", "d"), "second");
    EXPECT_EQ(iask("c", 0), 17);
    output();
}

}  // namespace
