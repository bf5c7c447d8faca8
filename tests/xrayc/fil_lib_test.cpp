#include "xrayc/fil_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class XCFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/fil_lib_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
    }
    static void TearDownTestSuite() { fs::remove_all(sDir); }

    static std::string path(const std::string& name) { return sDir + "/" + name; }
    static std::string make(const std::string& name, const std::string& content) {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::string sDir;
};

std::string XCFileTest::sDir;

TEST_F(XCFileTest, MissingFileKeepsTheErrorInTheObject) {
    xrayc::XCFile f(path("absent.txt"), "r");
    EXPECT_EQ(f.getFp(), nullptr);
    std::string text;
    EXPECT_EQ(f.getLastError(&text), 2);
    EXPECT_EQ(text.rfind("FIL:", 0), 0u) << text;
    EXPECT_NE(text.find(std::strerror(2)), std::string::npos);
    EXPECT_TRUE(!f);
    EXPECT_EQ(f.getLastErrAsExc().get(), 2);

    xrayc::XCFile g;
    EXPECT_EQ(g.open(make("present.txt", "x\n"), "r"), 0);
    EXPECT_EQ(g.getLastError(), 0);
    EXPECT_FALSE(!g);

    // the next operation on the failed object starts clean
    EXPECT_EQ(f.open(path("present.txt"), "r"), 0);
    EXPECT_EQ(f.getLastError(), 0);
}

TEST_F(XCFileTest, OperationsOnAClosedFileFailInsteadOfCrashing) {
    xrayc::XCFile f;
    char buf[8];
    int n = 5;
    EXPECT_EQ(f.getline(buf, 8), EBADF);
    EXPECT_EQ(f.getlineSk(buf, 8, &n), EBADF);
    EXPECT_EQ(f.read(buf, 8, &n), EBADF);
    EXPECT_EQ(f.write(buf, 8, &n), EBADF);
    EXPECT_EQ(f.puts("x"), EBADF);
    EXPECT_EQ(f.seek(0, xrayc::XCFile::beg), EBADF);
    EXPECT_EQ(f.close(), 0);
}

// Reads every line with getlineXc and records the results.
std::vector<std::string> readLines(xrayc::XCFile& f, int n, bool bDi,
                                   const std::vector<int>* fields, std::vector<int>* results) {
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<size_t>(n) + 1, '#');
    for (int k = 0; k < 20; ++k) {
        int len = -7;
        const int r = f.getlineXc(buf.data(), n, &len, bDi, fields);
        results->push_back(r);
        if (r != 0) {
            EXPECT_EQ(len, 0);
            break;
        }
        EXPECT_EQ(len, static_cast<int>(std::strlen(buf.data())));
        lines.emplace_back(buf.data());
    }
    return lines;
}

TEST_F(XCFileTest, LineReaderDeliversEveryLine) {
    struct Case {
        const char* content;
        int n;
        bool bDi;
        std::vector<int> fields;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"a\nbb\n", 80, false, {}, {"a", "bb"}},
        // the last line without a line feed is delivered, then -1
        {"first\nlast", 80, false, {}, {"first", "last"}},
        {"only", 80, false, {}, {"only"}},
        {"", 80, false, {}, {}},
        {"\n\n", 80, false, {}, {"", ""}},
        {"abcdefghij\nxy\n", 5, false, {}, {"abcd", "xy"}},  // rest of a long line skipped
        {"abcd\nxy", 5, false, {}, {"abcd", "xy"}},          // exactly full
        {"abc\r\nd\r\n", 80, true, {}, {"abc", "d"}},
        {"abc\r\nd\r\n", 80, false, {}, {"abc\r", "d\r"}},
        {"abcdefg\n", 80, false, {2, 5}, {"ab cde fg"}},
        {"abcdefg\n", 4, false, {2, 5}, {"ab "}},  // a blank may fill the buffer
        {"abcd\n", 80, false, {2}, {"ab cd"}},
        {"x\ny\n", 1, false, {}, {"", ""}},
    };
    int i = 0;
    for (const auto& c : kCases) {
        const std::string p = make("lines" + std::to_string(i++) + ".txt", c.content);
        xrayc::XCFile f(p, "r");
        std::vector<int> results;
        const auto lines =
            readLines(f, c.n, c.bDi, c.fields.empty() ? nullptr : &c.fields, &results);
        EXPECT_EQ(lines, c.want) << c.content;
        EXPECT_EQ(results.back(), -1) << c.content;
        int len = 0;
        char buf[8];
        EXPECT_EQ(f.getlineDi(buf, 8, &len), -1);  // and stays at the end
    }
}

TEST_F(XCFileTest, GetlineWorksLikeTheStandardReader) {
    xrayc::XCFile f(make("std.txt", "one\ntwo"), "r");
    char buf[16];
    ASSERT_EQ(f.getline(buf, 16), 0);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_EQ(f.getline(buf, 16), 0);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(f.getline(buf, 16), -1);
    EXPECT_TRUE(f.eof());
    EXPECT_TRUE(f.fail());
}

TEST_F(XCFileTest, ReadWriteSeekRoundTrip) {
    const std::string p = path("bin.dat");
    {
        xrayc::XCFile f(p, "wb");
        int n = 0;
        EXPECT_EQ(f.write("\x01\x02\x03\x04", 4, &n), 0);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(f.puts("text\n"), 0);
        EXPECT_EQ(f.puts(std::string("more")), 0);
        EXPECT_EQ(f.getFilename(), p);
        EXPECT_EQ(f.close(), 0);
        EXPECT_EQ(f.getFilename(), "");
    }
    EXPECT_EQ(slurp(p), std::string("\x01\x02\x03\x04text\nmore"));

    xrayc::XCFile f(p, "rb");
    char buf[32];
    int n = 0;
    EXPECT_EQ(f.seek(4, xrayc::XCFile::beg), 0);
    EXPECT_EQ(f.read(buf, 4, &n), 0);
    EXPECT_EQ(std::string(buf, 4), "text");
    EXPECT_EQ(f.seek(-4, xrayc::XCFile::end), 0);
    EXPECT_EQ(f.read(buf, 10, &n), 0);  // short read at the end
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "more");
    EXPECT_EQ(f.read(buf, 10, &n), -1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(f.seek(-1, xrayc::XCFile::beg), EINVAL);
    EXPECT_TRUE(f.fail());
}

TEST_F(XCFileTest, ReadOfTenBytesFromFour) {
    xrayc::XCFile f(make("four.dat", "abcd"), "rb");
    char buf[10];
    int n = 0;
    EXPECT_EQ(f.read(buf, 10, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(f.read(buf, 10, &n), -1);
    EXPECT_EQ(n, -1);
}

TEST_F(XCFileTest, WriteFailureShowsAtTheCheckedClose) {
    xrayc::XCFile f("/dev/full", "w");
    ASSERT_EQ(f.getLastError(), 0);
    int n = 0;
    const std::vector<char> big(1 << 20, 'z');  // more than the stream buffers
    EXPECT_EQ(f.write(big.data(), static_cast<int>(big.size()), &n), ENOSPC);
    EXPECT_LT(n, static_cast<int>(big.size()));
    f.close();

    xrayc::XCFile g("/dev/full", "w");
    EXPECT_EQ(g.puts("buffered"), 0);
    EXPECT_EQ(g.close(), ENOSPC);
    EXPECT_EQ(g.getLastError(), ENOSPC);
}

bool fdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST_F(XCFileTest, CopiesShareOneStream) {
    const std::string p = make("shared.txt", "l1\nl2\n");
    int fd = -1;
    {
        auto* a = new xrayc::XCFile(p, "r");
        fd = fileno(a->getFp());
        xrayc::XCFile b(*a);
        xrayc::XCFile c;
        c = b;
        EXPECT_EQ(b.getFp(), a->getFp());
        EXPECT_EQ(c.getFilename(), p);
        delete a;
        EXPECT_TRUE(fdOpen(fd));
        char buf[8];
        EXPECT_EQ(b.getlineSk(buf, 8), 0);
        EXPECT_STREQ(buf, "l1");
        EXPECT_EQ(c.getlineSk(buf, 8), 0);  // same stream, so the next line
        EXPECT_STREQ(buf, "l2");
        const xrayc::XCFile& self = c;
        c = self;
        EXPECT_EQ(c.getFp(), b.getFp());
    }
    EXPECT_FALSE(fdOpen(fd));
}

TEST_F(XCFileTest, ClosingOneCopyClosesItForAll) {
    const std::string p = make("closeall.txt", "x\n");
    xrayc::XCFile a(p, "r");
    xrayc::XCFile b(a);
    EXPECT_EQ(b.close(), 0);
    EXPECT_EQ(a.getFp(), nullptr);
    char buf[4];
    EXPECT_EQ(a.getlineSk(buf, 4), EBADF);
}

TEST_F(XCFileTest, ReopeningLeavesCopiesTheirStream) {
    const std::string p1 = make("re1.txt", "one\n");
    const std::string p2 = make("re2.txt", "two\n");
    xrayc::XCFile a(p1, "r");
    xrayc::XCFile b(a);
    EXPECT_EQ(a.open(p2, "r"), 0);
    char buf[8];
    EXPECT_EQ(a.getlineSk(buf, 8), 0);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(b.getlineSk(buf, 8), 0);
    EXPECT_STREQ(buf, "one");
}

TEST_F(XCFileTest, OpensThroughLogicalNames) {
    make("logical.txt", "via logical name\n");
    setenv("FILTEST$DIR", (sDir + "/").c_str(), 1);
    xrayc::XCFile f("FILTEST$DIR:logical", ".txt", "r");
    ASSERT_EQ(f.getLastError(), 0) << f.getLastErrAsExc().what();
    EXPECT_EQ(f.getFilename(), path("logical.txt"));
    char buf[32];
    EXPECT_EQ(f.getlineSk(buf, 32), 0);
    EXPECT_STREQ(buf, "via logical name");
    EXPECT_TRUE(xrayc::filExists("FILTEST$DIR:logical.txt"));
    unsetenv("FILTEST$DIR");
}

TEST_F(XCFileTest, ExistsAndReadOnly) {
    bool ro = true;
    EXPECT_TRUE(xrayc::filExists(make("rw.txt", "x"), "", &ro));
    EXPECT_FALSE(ro);
    ro = true;
    EXPECT_FALSE(xrayc::filExists(path("nothere.txt"), "", &ro));
    EXPECT_FALSE(ro);
    // root may write any file, so take one the kernel refuses to open for writing
    std::string readOnly = "/sys/devices/system/cpu/online";
    if (geteuid() != 0) {
        readOnly = make("ro.txt", "x");
        chmod(readOnly.c_str(), 0444);
    } else if (!fs::exists(readOnly)) {
        GTEST_SKIP() << "no read-only file for root";
    }
    EXPECT_TRUE(xrayc::filExists(readOnly, "", &ro));
    EXPECT_TRUE(ro);
}

TEST_F(XCFileTest, DeleteReportsThroughItsFamily) {
    const std::string p = make("del.txt", "x");
    EXPECT_EQ(xrayc::filDelete(p), 0);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(xrayc::filDelete(p, "", true), -1);
    try {
        xrayc::filDelete(p);
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2030 << 16) | 5);
        const std::string w = e.what();
        EXPECT_EQ(w.rfind("FIL:", 0), 0u) << w;
        EXPECT_NE(
            w.find("Remove file returned ENOENT (file doesn't exist or is a directory): " + p),
            std::string::npos)
            << w;
    }
    // a directory is not a file to delete
    fs::create_directory(path("subdir"));
    try {
        xrayc::filDelete(path("subdir"));
        FAIL() << "directory deleted";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2030 << 16) | 6);
    }
    EXPECT_TRUE(fs::exists(path("subdir")));
}

TEST_F(XCFileTest, RenameReportsThroughItsFamily) {
    const std::string a = make("ren_a.txt", "A");
    const std::string b = path("ren_b.txt");
    EXPECT_EQ(xrayc::filRename(a, "", b, ""), 0);
    EXPECT_EQ(slurp(b), "A");
    EXPECT_EQ(xrayc::filRename(a, "", b, "", true), -1);
    try {
        xrayc::filRename(a, "", b, "");
        FAIL() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), (2030 << 16) | 2);
        EXPECT_NE(std::string(e.what()).find(a), std::string::npos);
    }
    // across file systems
    struct stat s1, s2;
    const std::string other = "/dev/shm/fil_lib_test_" + std::to_string(getpid());
    if (stat(sDir.c_str(), &s1) == 0 && stat("/dev/shm", &s2) == 0 && s1.st_dev != s2.st_dev) {
        try {
            xrayc::filRename(b, "", other, "");
            FAIL() << "renamed across file systems";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2030 << 16) | 3);
            EXPECT_NE(std::string(e.what()).find(b + " -> " + other), std::string::npos)
                << e.what();
        }
    }
    if (geteuid() != 0) {
        fs::create_directory(path("locked"));
        chmod(path("locked").c_str(), 0555);
        try {
            xrayc::filRename(b, "", path("locked/x.txt"), "");
            FAIL() << "renamed into a locked directory";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2030 << 16) | 1);
            EXPECT_NE(std::string(e.what()).find(path("locked/x.txt")), std::string::npos);
        }
        chmod(path("locked").c_str(), 0755);
    }
}

}  // namespace
