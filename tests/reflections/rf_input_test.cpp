// What the reflection-file readers make of input that is no reflection file: a link to a device
// that gives NUL bytes without end, lines longer than their form holds, a NUL byte inside a
// line, binary records of zero bytes only. Each is refused at once, naming the file and the
// line, and a read after a refusal the file cannot be read past fails: never the end of the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reflections/rf_cell.h"
#include "reflections/rf_lib.h"
#include "tests/reflections/rf_test_util.h"
#include "tests/shell/temp_dir.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

int rfCode(int n) {
    return (2003 << 16) | n;
}

// One read of the open file as text: "0", "-1", "errno N", or "error CODE: message".
std::string readOnce(RfFile* fp, RfReflection* r) {
    try {
        const int rc = rfReadLine(fp, r);
        return rc > 0 ? "errno " + std::to_string(rc) : std::to_string(rc);
    } catch (const xrayc::XCErr& e) {
        // the message without the "RF:<source line> " before it
        std::string what = e.what();
        if (what.rfind(e.getFacility() + ":", 0) == 0) what.erase(0, what.find(' ') + 1);
        return "error " + std::to_string(e.get()) + ": " + what;
    }
}

// Reads the file to its end, or to a read that fails after a failure; every outcome on a line.
std::string readsOf(const std::string& name) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    if (fp == nullptr) return "not opened";
    RfReflection r;
    std::string all;
    bool failed = false;
    for (int i = 0; i < 10; ++i) {
        const std::string got = readOnce(fp, &r);
        all += got + "\n";
        if (got == "-1" || (failed && got != "0")) break;
        failed = got != "0";
    }
    rfClose(fp);
    return all;
}

std::string errorLine(int code, const std::string& message) {
    return "error " + std::to_string(rfCode(code)) + ": " + message;
}

std::string badItem(int line, int item, const std::string& file) {
    return errorLine(1, "Bad item in reflection-file read; line#,item#,file= " +
                            std::to_string(line) + "," + std::to_string(item) + "," + file);
}

std::string tooLong(int line, int max, const std::string& file) {
    return errorLine(25, "Reflection-file line longer than " + std::to_string(max) +
                             " characters; line#,file= " + std::to_string(line) + "," + file);
}

const std::string kStopped = "errno " + std::to_string(EIO);

void spit(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

// Two records written in the form name's extension chooses, as the lines of the file.
std::vector<std::string> recordLines(const std::string& name, bool shortForm) {
    rft::writeFile(name, {rft::rec(1, 2, 3, 100.0f, 2.0f), rft::rec(4, 5, 6, 50.0f, 1.5f)},
                   shortForm);
    std::ifstream in(name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class RfInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("rf_input_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }
    static fs::path sOld, sDir;
};
fs::path RfInput::sOld, RfInput::sDir;

// /dev/full and /dev/zero give NUL bytes without end: in every form the first line or record
// is refused, at once and within the memory of a line, and a read after it fails. Reading the
// whole line first grew without bound, and under a memory limit its failure read as the end
// of an empty file; the binary forms read record after record of zeros.
TEST_F(RfInput, DeviceLinksAreRefusedAtTheirFirstRecordInEveryForm) {
    struct Case {
        const char* name;
        std::string first;  // the outcome of the first read, the file name following
    };
    const Case kCases[] = {
        {"dev.raw", badItem(1, 1, "")},
        {"dev.hkl", badItem(1, 1, "")},
        {"dev.ram", badItem(1, 1, "")},
        {"dev.y", badItem(1, 0, "")},
        {"dev._rb", errorLine(26,
                              "Binary reflection record of zero bytes only, not a reflection; "
                              "line#,file= 1,")},
        {"dev.mub", errorLine(26,
                              "Binary reflection record of zero bytes only, not a reflection; "
                              "line#,file= 1,")},
    };
    for (const char* device : {"/dev/full", "/dev/zero"}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " -> " + device);
            fs::remove(c.name);
            fs::create_symlink(device, c.name);
            EXPECT_EQ(testutil::inChild([&] { return readsOf(c.name); }),
                      c.first + c.name + "\n" + kStopped + "\n");
            // the cell fit passes over a record refused, but not over a file that cannot be
            // read past it
            const std::string cell = testutil::inChild([&] {
                xrayc::XCVector<double> dCell(6, 0.0);
                std::string err;
                try {
                    rfComputeCell(c.name, "", 1, &dCell, &err);
                } catch (const xrayc::XCErr& e) {
                    return std::string("refused: ") + e.what();
                }
                return std::string("a cell");
            });
            EXPECT_EQ(cell.rfind("refused: ", 0), 0u) << cell;
            EXPECT_NE(cell.find(c.name), std::string::npos) << cell;
        }
    }
}

// A line holds at most 1023 characters in the fixed-column forms (records have 267 at most;
// the rest is room for blanks and comments) and 8191 in the XML form. A longer line is refused
// naming its line; the next line is read when the refused one was read to its end, while a
// line beyond what is read of it stops the file.
TEST_F(RfInput, LinesLongerThanTheirFormHoldsAreRefusedNamingTheLine) {
    struct Form {
        const char* name;
        bool shortForm;
    };
    // the second line of the file: the second record and blanks, or a comment
    struct Case {
        bool comment;
        size_t length;      // characters before the line feed, a carriage return not counted
        bool cr;            // a carriage return ends the line
        std::string reads;  // "%" stands for the refusal
    };
    const Case kCases[] = {
        {false, 1023, false, "0\n0\n0\n-1\n"},
        {false, 1023, true, "0\n0\n0\n-1\n"},
        {true, 1023, false, "0\n0\n-1\n"},
        {false, 1024, false, "0\n%\n0\n-1\n"},
        {true, 1024, false, "0\n%\n0\n-1\n"},
        {false, 5000, false, "0\n%\n" + kStopped + "\n"},  // not read to its end
    };
    const Form kForms[] = {{"long.raw", false}, {"short.hkl", true}, {"mod.ram", false}};
    for (const Form& f : kForms) {
        const std::vector<std::string> recs = recordLines(f.name, f.shortForm);
        ASSERT_EQ(recs.size(), 2u) << f.name;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(f.name) + (c.comment ? ": a comment of " : ": a record of ") +
                         std::to_string(c.length) + (c.cr ? " and CR" : ""));
            const std::string line2 = c.comment
                                          ? "!" + std::string(c.length - 1, 'c')
                                          : recs[1] + std::string(c.length - recs[1].size(), ' ');
            spit(f.name, recs[0] + "\n" + line2 + (c.cr ? "\r\n" : "\n") + recs[1] + "\n");
            std::string want = c.reads;
            if (const size_t at = want.find('%'); at != std::string::npos)
                want.replace(at, 1, tooLong(2, 1023, f.name));
            EXPECT_EQ(testutil::inChild([&] { return readsOf(f.name); }), want);
        }
    }
    // an XML line may carry a long path name: 8191 characters are read whole, 8192 are not
    for (size_t n : {8191u, 8192u}) {
        const std::string head = "<INTENSITY I=\"2\"", tail = "SIGMA=\"0.5\"/>";
        spit("long.y", "<REFLECTION NR=\"1\">\n" + head +
                           std::string(n - head.size() - tail.size(), ' ') + tail +
                           "\n</REFLECTION>\n");
        const std::string want = n == 8191 ? "0\n-1\n" : tooLong(2, 8191, "long.y") + "\n-1\n";
        EXPECT_EQ(testutil::inChild([] { return readsOf("long.y"); }), want) << n;
    }
}

// A NUL byte inside a line is refused naming the item whose columns hold it. A line read to
// its end is passed, and the next line read; one whose end lies beyond what is read of it
// leaves nothing the reader can tell a line from.
TEST_F(RfInput, ANulByteInsideALineIsRefusedAndALineNotReadToItsEndStopsTheFile) {
    const std::vector<std::string> recs = recordLines("nul.raw", false);
    ASSERT_EQ(recs.size(), 2u);
    struct Case {
        const char* what;
        std::string line2;
        std::string reads;
    };
    const Case kCases[] = {
        {"a short line", "   1\0   2"s, "0\n" + badItem(2, 2, "nul.raw") + "\n0\n-1\n"},
        {"in the sigma of a record", recs[1].substr(0, 24) + "\0"s + recs[1].substr(25),
         "0\n" + badItem(2, 5, "nul.raw") + "\n0\n-1\n"},
        {"a line of NUL bytes longer than any", std::string(3000, '\0'),
         "0\n" + badItem(2, 1, "nul.raw") + "\n" + kStopped + "\n"},
        {"then more than a line of digits", "   1\0"s + std::string(3000, '0'),
         "0\n" + badItem(2, 2, "nul.raw") + "\n" + kStopped + "\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        spit("nul.raw", recs[0] + "\n" + c.line2 + "\n" + recs[1] + "\n");
        EXPECT_EQ(testutil::inChild([] { return readsOf("nul.raw"); }), c.reads);
    }
}

// No record of the binary form has every byte 0 (what a device, or a zero-filled stretch of a
// damaged file, gives): it is refused naming the record, and the file is read no further until
// it is rewound. A comment record, or a record with a single value, reads as before.
TEST_F(RfInput, BinaryRecordsOfZeroBytesOnlyAreRefused) {
    rft::writeFile("two._rb", {rft::rec(1, 2, 3, 100.0f, 2.0f), rft::rec(4, 5, 6, 50.0f, 1.5f)});
    const std::string both = rft::slurp("two._rb");
    ASSERT_EQ(both.size(), 228u);
    const std::string a = both.substr(0, 114), b = both.substr(114);
    std::string comment(114, '\0'), single(114, '\0');
    comment[0] = 1;  // the comment field
    single[2] = 7;   // h
    struct Case {
        const char* what;
        std::string middle;
        std::string reads;
    };
    const std::string zero(114, '\0');
    const Case kCases[] = {
        {"zeros", zero,
         "0\n" +
             errorLine(26,
                       "Binary reflection record of zero bytes only, not a reflection; "
                       "line#,file= 2,z._rb") +
             "\n" + kStopped + "\n"},
        {"a comment record", comment, "0\n0\n-1\n"},
        {"h alone", single, "0\n0\n0\n-1\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        spit("z._rb", a + c.middle + b);
        EXPECT_EQ(readsOf("z._rb"), c.reads);
    }
    // a rewind reads the file from its start again
    spit("z._rb", a + zero + b);
    int ier = 0;
    RfFile* fp = rfOpen("z._rb", "", "r", &ier);
    ASSERT_NE(fp, nullptr);
    RfReflection r;
    EXPECT_EQ(readOnce(fp, &r), "0");
    EXPECT_EQ(readOnce(fp, &r).rfind("error " + std::to_string(rfCode(26)), 0), 0u);
    EXPECT_EQ(readOnce(fp, &r), kStopped);
    ASSERT_EQ(fp->rewind(), 0);
    EXPECT_EQ(readOnce(fp, &r), "0");
    EXPECT_EQ(r.iHKLs.h(), 1);
    rfClose(fp);
}

// A pipe where a reflection file is read more than once was taken for a missing file ("No such
// file or directory") or gave nothing at the second pass, because the failed seek back to its
// start was ignored. It is refused naming the file and what it is: a short text file before any
// line is looked at, every form at its first rewind. A pipe read once is read as it comes.
TEST_F(RfInput, APipeThatMustBeReadAgainIsRefusedNamingWhatItIs) {
    const std::vector<std::string> recs = recordLines("short.hkl", true);
    ASSERT_EQ(recs.size(), 2u);
    const std::string text = recs[0] + "\n" + recs[1] + "\n";
    ASSERT_EQ(::mkfifo("pipe.hkl", 0600), 0);
    ASSERT_EQ(::mkfifo("pipe.raw", 0600), 0);
    const std::string refused =
        "error " + std::to_string(rfCode(28)) +
        ": Reflection file cannot be positioned (it is a pipe, not a regular file): Illegal seek; "
        "file= ";
    pid_t writer = testutil::startPipeWriter("pipe.hkl", text);
    std::string got = testutil::inChild([] {
        int ier = 0;
        try {
            RfFile* fp = rfOpen("pipe.hkl", "", "r", &ier);
            if (fp == nullptr) return "not opened, " + std::to_string(ier);
            rfClose(fp);
            return std::string("opened");
        } catch (const xrayc::XCErr& e) {
            std::string what = e.what();
            return "error " + std::to_string(e.get()) + ": " + what.substr(what.find(' ') + 1);
        }
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got, refused + "pipe.hkl");

    rft::writeFile("long.raw", {rft::rec(1, 2, 3, 100.0f, 2.0f), rft::rec(4, 5, 6, 50.0f, 1.5f)});
    writer = testutil::startPipeWriter("pipe.raw", rft::slurp("long.raw"));
    got = testutil::inChild([] {
        int ier = 0;
        RfFile* fp = rfOpen("pipe.raw", "", "r", &ier);
        if (fp == nullptr) return std::string("not opened");
        RfReflection r;
        std::string all;
        for (int i = 0; i < 3; ++i) all += readOnce(fp, &r) + "\n";
        try {
            fp->rewind();
            all += "rewound";
        } catch (const xrayc::XCErr& e) {
            std::string what = e.what();
            all += "error " + std::to_string(e.get()) + ": " + what.substr(what.find(' ') + 1);
        }
        rfClose(fp);
        return all;
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got, "0\n0\n-1\n" + refused + "pipe.raw");

    // the fit of a cell reads the file twice: refused before it reads anything
    writer = testutil::startPipeWriter("pipe.raw", rft::slurp("long.raw"));
    got = testutil::inChild([] {
        xrayc::XCVector<double> dCell(6, 0.0);
        std::string err;
        try {
            rfComputeCell("pipe.raw", "", 1, &dCell, &err);
        } catch (const xrayc::XCErr& e) {
            return std::to_string(e.get()) + " " + e.what();
        }
        return std::string("a cell");
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got.rfind(std::to_string(rfCode(28)) + " ", 0), 0u) << got;
    EXPECT_NE(got.find("(it is a pipe, not a regular file)"), std::string::npos) << got;
}

}  // namespace
