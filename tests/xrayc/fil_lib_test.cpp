#include "xrayc/fil_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/xrayc/in_child.h"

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
        if (r != 0 && r != EOVERFLOW) {
            EXPECT_EQ(len, 0);
            break;
        }
        EXPECT_EQ(len, static_cast<int>(std::strlen(buf.data())));
        // a line cut short is marked, so that no table can take it for the whole line
        lines.emplace_back((r == EOVERFLOW ? "<cut>" : "") + std::string(buf.data()));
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
        // a longer line is refused with its first n - 1 characters, the rest skipped
        {"abcdefghij\nxy\n", 5, false, {}, {"<cut>abcd", "xy"}},
        {"abcde", 5, false, {}, {"<cut>abcd"}},
        {"abcde\r\nxy\n", 5, true, {}, {"<cut>abcd", "xy"}},
        {"abcd\nxy", 5, false, {}, {"abcd", "xy"}},   // exactly full
        {"abcd\r\nxy", 5, true, {}, {"abcd", "xy"}},  // full but for the carriage return
        {"abcd\r\nxy", 5, false, {}, {"<cut>abcd", "xy"}},
        {"abcd", 5, false, {}, {"abcd"}},
        {"abc\r\nd\r\n", 80, true, {}, {"abc", "d"}},
        {"abc\r\nd\r\n", 80, false, {}, {"abc\r", "d\r"}},
        {"abcdefg\n", 80, false, {2, 5}, {"ab cde fg"}},
        {"abcdefg\n", 4, false, {2, 5}, {"<cut>ab "}},  // a blank may fill the buffer
        {"abc\n", 4, false, {3}, {"abc"}},              // a blank that does not fit is no cut
        {"abcd\n", 80, false, {2}, {"ab cd"}},
        {"\n\n", 1, false, {}, {"", ""}},
        {"x\ny\n", 1, false, {}, {"<cut>", "<cut>"}},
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

// A line that did not fit was returned as if whole: every reader of a text format took its first
// part for the line. Now the failure is kept in the object, with a text the callers show.
TEST_F(XCFileTest, LineLongerThanTheBufferIsAFailureThatSaysSo) {
    xrayc::XCFile f(make("long.txt", std::string(300, 'x') + "\nnext\n"), "r");
    char buf[256];
    int len = 0;
    EXPECT_EQ(f.getlineDi(buf, sizeof buf, &len), EOVERFLOW);
    EXPECT_EQ(len, 255);
    std::string why;
    EXPECT_EQ(f.getLastError(&why), EOVERFLOW);
    EXPECT_NE(why.find("line longer than 255 characters"), std::string::npos) << why;
    ASSERT_EQ(f.getlineDi(buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "next");
    EXPECT_EQ(f.getLastError(), 0) << "the next line clears the failure";
}

// The rest of a line longer than the buffer was skipped up to a line feed that never came: on a
// device or a pipe without one the reader spun for ever, and the skipped count overflowed after
// 2 GiB, where a cut line then read as whole. The skip is bounded, and the file is read no
// further once a line's end was not found.
TEST_F(XCFileTest, ALineWithoutEndIsRefusedAfterABoundedSkip) {
    // a regular file whose first line goes on past the bounded skip (NUL bytes after its start)
    const std::string sparse = make("sparse.txt", std::string(300, 'x'));
    fs::resize_file(sparse, (std::uintmax_t{1} << 20) + 4096);
    std::ofstream(sparse, std::ios::binary | std::ios::app) << "\nnext\n";
    const std::string fifo = path("endless.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string want =
        "EOVERFLOW 255: line longer than 255 characters and not ended within 1048576 more: the "
        "file is read no further | EOVERFLOW: a line before was not ended within 1048576 "
        "characters: the file is read no further";
    for (const std::string& name :
         {std::string("/dev/zero"), std::string("/dev/full"), fifo, sparse}) {
        SCOPED_TRACE(name);
        const pid_t writer = name == fifo ? testutil::startPipeWriter(fifo) : -1;
        const std::string got = testutil::inChild([&] {
            xrayc::XCFile f(name, "r");
            char buf[256];
            int len = 0;
            std::string out;
            for (int k = 0; k < 2; ++k) {
                const int rc = f.getlineDi(buf, sizeof buf, &len);
                std::string why;
                f.getLastError(&why);
                why.erase(0, why.find(' ') + 1);  // the "FIL:<line> " before the text
                out += (rc == EOVERFLOW ? "EOVERFLOW" : std::to_string(rc)) +
                       (k == 0 ? " " + std::to_string(len) + ": " : ": ") + why +
                       (k == 0 ? " | " : "");
            }
            return out;
        });
        testutil::endWriter(writer);
        EXPECT_EQ(got, want);
    }
    // positioned again, the file is read afresh
    xrayc::XCFile f(sparse, "r");
    char buf[256];
    EXPECT_EQ(f.getlineDi(buf, sizeof buf), EOVERFLOW);
    EXPECT_EQ(f.getlineDi(buf, sizeof buf), EOVERFLOW);
    ASSERT_EQ(f.seek(-5, xrayc::XCFile::end), 0);
    EXPECT_EQ(f.getlineDi(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "next");
    f.close();
    fs::remove(sparse);
}

// A line whose line feed came right after the bounded skip was refused as one "not ended": the
// bound is on what is skipped, and the end may be the very next character.
TEST_F(XCFileTest, ALineEndedRightAtTheBoundOfTheSkipIsEnded) {
    const size_t room = 255, bound = size_t{1} << 20;
    struct Case {
        size_t skipped;  // characters past the buffer
        const char* tail;
        bool ended;
    };
    const Case kCases[] = {{bound - 1, "\nnext\n", true},
                           {bound, "\nnext\n", true},
                           {bound, "", true},  // the end of the file ends it
                           {bound + 1, "\nnext\n", false}};
    for (const Case& c : kCases) {
        const std::string name =
            make("bound.txt", std::string(room + c.skipped, 'x') + std::string(c.tail));
        xrayc::XCFile f(name, "r");
        char buf[256];
        int len = 0;
        EXPECT_EQ(f.getlineDi(buf, sizeof buf, &len), EOVERFLOW) << c.skipped;
        std::string why;
        f.getLastError(&why);
        EXPECT_EQ(why.find("not ended") == std::string::npos, c.ended) << c.skipped << ": " << why;
        const int rc = f.getlineDi(buf, sizeof buf, &len);
        if (c.ended && *c.tail) {
            EXPECT_EQ(rc, 0) << c.skipped;
            EXPECT_STREQ(buf, "next") << c.skipped;
        } else if (c.ended) {
            EXPECT_EQ(rc, -1) << c.skipped;
        } else {
            EXPECT_EQ(rc, EOVERFLOW) << c.skipped;
        }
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

// Whether a file exists was asked by opening it: on a pipe without a writer the open waited for
// ever, and with a writer waiting it took the writer's only opening. Nothing is opened now.
TEST_F(XCFileTest, ExistsNeverOpensTheFile) {
    const std::string fifo = path("nobody.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = path("folder");
    fs::create_directory(dir);
    struct Case {
        std::string name;
        std::string want;  // exists, read-only
    };
    const Case kCases[] = {
        {fifo, "1 0"}, {"/dev/null", "1 0"}, {dir, "1 1"}, {path("nothere.fifo"), "0 0"}};
    for (const Case& c : kCases) {
        const std::string got = testutil::inChild([&] {
            bool ro = true;
            const bool there = xrayc::filExists(c.name, "", &ro);
            return std::to_string(there) + " " + std::to_string(ro);
        });
        EXPECT_EQ(got, c.want) << c.name;
    }
    // a writer waiting for its reader still gives it what it writes: its opening was not taken
    const pid_t writer = testutil::startPipeWriter(fifo, "from the writer\n");
    const std::string got = testutil::inChild([&] {
        const bool there = xrayc::filExists(fifo);
        std::ifstream in(fifo);
        std::string line;
        std::getline(in, line);
        return std::to_string(there) + " " + line;
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got, "1 from the writer");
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

// The text of a caught error, or "" when nothing was thrown.
std::string thrownText(const std::function<void()>& f, int* code) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        *code = e.get();
        return e.what();
    }
    *code = 0;
    return std::string();
}

// "FIL", a colon, a positive line, one blank, then exactly `rest`.
bool isFilText(const std::string& w, const std::string& rest) {
    const size_t blank = w.find(' ');
    if (w.rfind("FIL:", 0) != 0 || blank == std::string::npos || blank == 4) return false;
    if (w.find_first_not_of("0123456789", 4) != blank || w[4] == '0') return false;
    return w.compare(blank + 1, std::string::npos, rest) == 0;
}

// Permission failures need a user without the power to override file permissions; root
// runs them in a child that has given that power up.
bool canDropPrivileges() {
    const pid_t pid = fork();
    if (pid == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A file the user may not read was taken for a missing one, so a configuration of mode 000 was
// replaced by the defaults: it exists, whatever its reader will say of it.
TEST_F(XCFileTest, AFileTheUserMayNotReadStillExists) {
    if (!canDropPrivileges()) GTEST_SKIP() << "no user to run as without the power to read all";
    chmod(sDir.c_str(), 0755);
    struct Case {
        const char* leaf;
        bool made;
        mode_t mode;
        const char* want;  // exists, read-only
    };
    const Case kCases[] = {{"none.ini", true, 0000, "1 1"},
                           {"writeonly.ini", true, 0200, "1 1"},
                           {"readable.ini", true, 0644, "1 1"},
                           {"absent.ini", false, 0, "0 0"}};
    for (const Case& c : kCases) {
        const std::string name = path(c.leaf);
        if (c.made) {
            make(c.leaf, "[CONFIGURE]\n");
            chmod(name.c_str(), c.mode);
        }
        const std::string got = testutil::inChild([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("no user");
            bool ro = false;
            const bool there = xrayc::filExists(name, "", &ro);
            return std::to_string(there) + " " + std::to_string(ro);
        });
        EXPECT_EQ(got, c.want) << c.leaf;
    }
}

TEST_F(XCFileTest, EveryFailureOfTheFamilyCarriesItsNumberMessageAndDetail) {
    // A world-writable directory for the unprivileged user, beside a read-only one.
    const std::string open = path("open");
    const std::string locked = path("locked_rw");
    fs::create_directory(open);
    fs::create_directory(locked);
    chmod(sDir.c_str(), 0755);
    chmod(open.c_str(), 0777);
    const std::string src = make("open/src.txt", "s");
    chmod(src.c_str(), 0666);
    const std::string victim = make("locked_rw/victim.txt", "v");
    chmod(locked.c_str(), 0555);
    const std::string missing = path("open/missing.txt");
    const std::string dir = path("open/a_directory");
    fs::create_directory(dir);
    const std::string shm = "/dev/shm/fil_lib_family_" + std::to_string(getpid());
    struct stat s1, s2;
    const bool otherDevice =
        stat(sDir.c_str(), &s1) == 0 && stat("/dev/shm", &s2) == 0 && s1.st_dev != s2.st_dev;

    struct Case {
        int number;
        std::string rest;  // fixed message and detail
        std::function<void()> provoke;
        bool unprivileged;
        bool possible;
    };
    const std::vector<Case> kCases = {
        {1,
         "Rename file returned EACCES (new name already exists, or bad path): " + locked + "/x.txt",
         [&] { xrayc::filRename(src, "", locked + "/x.txt", ""); }, true, true},
        {2, "Rename file returned ENOENT (old name doesn't exist, or bad path): " + missing,
         [&] { xrayc::filRename(missing, "", path("open/y.txt"), ""); }, false, true},
        {3,
         "Rename file returned EINVAL (invalid name, or read-only destination already exists): " +
             src + " -> " + shm,
         [&] { xrayc::filRename(src, "", shm, ""); }, false, otherDevice},
        {4, "Remove file returned EACCES (file may be read-only): " + victim,
         [&] { xrayc::filDelete(victim); }, true, true},
        {5, "Remove file returned ENOENT (file doesn't exist or is a directory): " + missing,
         [&] { xrayc::filDelete(missing); }, false, true},
        {6, "Could not remove file; file may be in use: " + dir, [&] { xrayc::filDelete(dir); },
         false, true},
    };
    const bool root = geteuid() == 0;
    const bool drop = root && canDropPrivileges();
    for (const auto& c : kCases) {
        if (!c.possible) continue;
        if (c.unprivileged && root) {
            if (!drop) continue;
            EXPECT_EXIT(
                {
                    if (setgid(65534) != 0 || setuid(65534) != 0) std::exit(2);
                    int code = 0;
                    const std::string w = thrownText(c.provoke, &code);
                    std::fprintf(stderr, "%d %s\n", code, w.c_str());
                    std::exit(code == ((2030 << 16) | c.number) && isFilText(w, c.rest) ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "")
                << c.number;
            continue;
        }
        int code = 0;
        const std::string w = thrownText(c.provoke, &code);
        EXPECT_EQ(code, (2030 << 16) | c.number) << w;
        EXPECT_TRUE(isFilText(w, c.rest)) << w;
    }
    // nothing was lost on the way
    EXPECT_TRUE(fs::exists(src));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(dir));
    chmod(locked.c_str(), 0755);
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

// Names in the directory other than the ones a test expects, i.e. leftover temporaries.
std::vector<std::string> strayFiles(const std::string& dir, const std::vector<std::string>& known) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
}

TEST_F(XCFileTest, TempFileReplacesTheTargetOnlyWhenCommitted) {
    const std::string sub = path("tempfile");
    fs::create_directory(sub);
    const std::string target = sub + "/result.txt";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);

    {  // abandoned by going out of scope: the target keeps its text, no temporary is left
        xrayc::XCTempFile t;
        ASSERT_EQ(t.open(target, ""), 0);
        EXPECT_EQ(fs::path(t.tempName()).parent_path(), fs::path(sub));
        EXPECT_EQ(t.file().puts("half"), 0);
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(strayFiles(sub, {"result.txt"}).empty());

    xrayc::XCTempFile t;
    ASSERT_EQ(t.open(target, ""), 0);
    EXPECT_EQ(t.file().puts("new"), 0);
    std::string why;
    EXPECT_EQ(t.commit(&why), 0) << why;
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(strayFiles(sub, {"result.txt"}).empty());
}

// Sets the process's umask for a scope and gives the old one back.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t m) : m_old(::umask(m)) {}
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;
    ~UmaskScope() { (void)::umask(m_old); }

  private:
    mode_t m_old;
};

// A committed result is a regular file whose mode is the replaced regular file's, or else the
// one the umask gives: never a device's, a pipe's or a link's. A link is replaced, and the file
// it pointed to is left as it was.
TEST_F(XCFileTest, TempFileTakesOnlyARegularFilesMode) {
    const std::string sub = path("modes");
    fs::create_directory(sub);
    const std::string elsewhere = sub + "/elsewhere.txt";
    std::ofstream(elsewhere) << "kept";
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0666), 0);

    const UmaskScope mask(077);  // a new file is 0600
    struct Case {
        const char* leaf;
        std::function<bool(const std::string&)> make;  // false: this system cannot make it
        mode_t want;
    };
    const Case kCases[] = {
        {"missing", [](const std::string&) { return true; }, 0600},
        {"regular",
         [](const std::string& p) {
             std::ofstream(p) << "old";
             return ::chmod(p.c_str(), 0640) == 0;
         },
         0640},
        {"link_to_dev_full",
         [](const std::string& p) { return ::symlink("/dev/full", p.c_str()) == 0; }, 0600},
        {"link_to_regular",
         [&](const std::string& p) { return ::symlink(elsewhere.c_str(), p.c_str()) == 0; }, 0600},
        {"pipe",
         [](const std::string& p) {
             return ::mkfifo(p.c_str(), 0600) == 0 && ::chmod(p.c_str(), 0666) == 0;
         },
         0600},
        {"device",  // a node like /dev/full's (character device 1,7); needs the privilege
         [](const std::string& p) {
             return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0 &&
                    ::chmod(p.c_str(), 0666) == 0;
         },
         0600},
    };
    std::vector<std::string> known = {"elsewhere.txt"};
    for (const Case& c : kCases) {
        const std::string target = sub + "/" + c.leaf;
        if (!c.make(target)) {
            std::printf("skipped %s: %s\n", c.leaf, std::strerror(errno));
            continue;
        }
        known.push_back(c.leaf);
        xrayc::XCTempFile t;
        std::string why;
        ASSERT_EQ(t.open(target, "", false, &why), 0) << c.leaf << ": " << why;
        EXPECT_EQ(t.file().puts("new"), 0) << c.leaf;
        ASSERT_EQ(t.commit(&why), 0) << c.leaf << ": " << why;
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.leaf;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.leaf;
        EXPECT_EQ(st.st_mode & 07777, c.want) << c.leaf << std::oct << " mode 0" << st.st_mode;
        EXPECT_EQ(slurp(target), "new") << c.leaf;
    }
    EXPECT_EQ(slurp(elsewhere), "kept");
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0666));
    EXPECT_TRUE(strayFiles(sub, known).empty());
}

TEST_F(XCFileTest, TempFileReportsFailuresAndLeavesTheTarget) {
    std::string why;
    xrayc::XCTempFile t;
    EXPECT_NE(t.open(path("no_such_dir/x.txt"), "", false, &why), 0);
    EXPECT_FALSE(why.empty());
    why.clear();
    EXPECT_NE(t.commit(&why), 0);  // nothing open
    EXPECT_FALSE(why.empty());

    // a target that is a directory cannot be replaced: the open fails, and makes nothing
    const std::string sub = path("tempdir_target");
    fs::create_directories(sub + "/inner");
    xrayc::XCTempFile d;
    why.clear();
    EXPECT_EQ(d.open(sub + "/inner", "", true, &why), EISDIR);
    EXPECT_NE(why.find(sub + "/inner"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_directory(sub + "/inner"));
    EXPECT_TRUE(strayFiles(sub, {"inner"}).empty());
}

// Every target the rename at the end could not make is refused at the open, with the reason
// and the name, before anything is written; a name that can be made passes.
TEST_F(XCFileTest, ATargetThatCannotBeMadeFailsTheOpen) {
    const std::string sub = path("creatable");
    fs::create_directories(sub + "/folder");
    std::ofstream(sub + "/plain") << "a file";
    std::ofstream(sub + "/old.txt") << "old";
    const std::string longLeaf(300, 'n');
    struct Case {
        std::string target;
        int want;
    };
    const Case kCases[] = {
        {sub + "/missing/x.txt", ENOENT},
        {sub + "/plain/x.txt", ENOTDIR},
        {sub + "/" + longLeaf + ".raw", ENAMETOOLONG},
        {sub + "/" + std::string(5000, 'p'), ENAMETOOLONG},
        {sub + "/folder", EISDIR},
        {sub + "/folder/", EISDIR},
        {sub + "/new.txt", 0},
        {sub + "/old.txt", 0},
        {"/dev/null", 0},
    };
    for (const Case& c : kCases) {
        const std::string shown = c.target.substr(0, 80);
        EXPECT_EQ(xrayc::filCanCreate(c.target), c.want) << shown;
        if (c.want == 0) continue;
        xrayc::XCTempFile t;
        std::string why;
        EXPECT_EQ(t.open(c.target, "", false, &why), c.want) << shown;
        EXPECT_NE(why.find(c.target), std::string::npos) << why.substr(0, 120);
    }
    // a folder that may not be written (a privileged user may write it all the same)
    if (::geteuid() != 0) {
        fs::create_directory(sub + "/locked");
        fs::permissions(sub + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(xrayc::filCanCreate(sub + "/locked/x.txt"), EACCES);
        fs::permissions(sub + "/locked", fs::perms::owner_all);
    }
    EXPECT_EQ(slurp(sub + "/old.txt"), "old");
    EXPECT_TRUE(strayFiles(sub, {"folder", "plain", "old.txt", "locked"}).empty());
}

// A file kept apart takes a name of its own and never an existing file's.
TEST_F(XCFileTest, TempFileCommittedNewNeverReplacesAFile) {
    const std::string sub = path("commitnew");
    fs::create_directory(sub);
    const std::string target = sub + "/store.bin", aside = sub + "/store_aside.bin";
    std::ofstream(target) << "old";
    {
        xrayc::XCTempFile t;
        ASSERT_EQ(t.open(target, "", true), 0);
        EXPECT_EQ(t.file().puts("gathered"), 0);
        std::string why;
        EXPECT_EQ(t.commitNew(aside, &why), 0) << why;
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(aside), "gathered");
    {
        xrayc::XCTempFile t;
        ASSERT_EQ(t.open(target, "", true), 0);
        EXPECT_EQ(t.file().puts("second"), 0);
        std::string why;
        EXPECT_NE(t.commitNew(aside, &why), 0);
        EXPECT_NE(why.find(aside), std::string::npos) << why;
    }
    EXPECT_EQ(slurp(aside), "gathered");
    EXPECT_TRUE(strayFiles(sub, {"store.bin", "store_aside.bin"}).empty());
}

// A late writer that puts text, noting the thread it ran on.
std::function<void(xrayc::XCFile&)> putsText(const char* text, std::thread::id* ranOn = nullptr) {
    return [text, ranOn](xrayc::XCFile& f) {
        if (ranOn) *ranOn = std::this_thread::get_id();
        if (f.puts(text) != 0) throw std::runtime_error("puts failed");
    };
}

// A late commit writes and commits on a thread of its own and replaces the target once
// settled; it reports at the settle a failed rename or what its writer threw, with the target
// kept and no temporary left; and it settles an earlier commit before the object is used again
// or goes.
TEST_F(XCFileTest, LateCommitWritesBesideTheCallerAndReportsAtTheSettle) {
    const std::string sub = path("latecommit");
    fs::create_directories(sub + "/busy/inner");
    const std::string target = sub + "/result.txt";
    std::ofstream(target) << "old";
    std::string why;
    {
        xrayc::XCLateCommit late;
        EXPECT_EQ(late.settle(&why), 0);  // nothing started
        std::thread::id writer = std::this_thread::get_id();
        ASSERT_EQ(late.temp().open(target, "", true), 0);
        late.startWriting(putsText("first", &writer));
        EXPECT_EQ(late.target(), target);
        // opening again settles the first commit
        ASSERT_EQ(late.temp().open(sub + "/second.txt", "", true), 0);
        EXPECT_EQ(slurp(target), "first");
        EXPECT_NE(writer, std::this_thread::get_id());
        late.startWriting(putsText("second"));
    }  // the destructor settles
    EXPECT_EQ(slurp(sub + "/second.txt"), "second");
    EXPECT_TRUE(strayFiles(sub, {"result.txt", "second.txt", "busy"}).empty());

    // a directory in the target's place (made after the open, which would refuse it): the
    // writing succeeds, the rename fails at the settle
    xrayc::XCLateCommit late;
    EXPECT_EQ(late.temp().open(sub + "/busy", "", true), EISDIR);
    ASSERT_EQ(late.temp().open(sub + "/late", "", true), 0);
    fs::create_directories(sub + "/late/inner");
    late.startWriting(putsText("x"));
    why.clear();
    EXPECT_NE(late.settle(&why), 0);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(late.settle(&why), 0);  // reported once
    EXPECT_TRUE(fs::is_directory(sub + "/busy/inner"));
    EXPECT_TRUE(fs::is_directory(sub + "/late/inner"));

    // a writer that throws halfway
    ASSERT_EQ(late.temp().open(target, "", true), 0);
    late.startWriting([](xrayc::XCFile& f) {
        (void)f.puts("half");
        throw std::runtime_error("disk gone");
    });
    EXPECT_NE(late.settle(&why), 0);
    EXPECT_EQ(why, "disk gone");
    EXPECT_EQ(slurp(target), "first");
    EXPECT_TRUE(strayFiles(sub, {"result.txt", "second.txt", "busy", "late"}).empty());
}

// A held write stops short of the rename: the temporary is read meanwhile, the target keeps the
// earlier file until the commit, and a drop (or the object's end) leaves it so with no temporary.
TEST_F(XCFileTest, AHeldLateWriteTakesItsNameOnlyAtTheCommit) {
    const std::string sub = path("latehold");
    fs::create_directories(sub);
    const std::string target = sub + "/result.txt";
    for (const char* end : {"commit", "drop", "destroy"}) {
        SCOPED_TRACE(end);
        std::ofstream(target) << "old";
        {
            xrayc::XCLateCommit late;
            ASSERT_EQ(late.temp().open(target, "", true), 0);
            late.startWriting(putsText("new"), true);
            EXPECT_TRUE(late.pending());
            std::string why;
            ASSERT_EQ(late.settle(&why), 0) << why;
            EXPECT_EQ(slurp(late.tempName()), "new");
            EXPECT_EQ(slurp(target), "old");
            if (std::string(end) == "commit") {
                EXPECT_EQ(late.commit(&why), 0) << why;
                EXPECT_FALSE(late.pending());
            } else if (std::string(end) == "drop") {
                late.drop();
                EXPECT_FALSE(late.pending());
            }
        }
        EXPECT_EQ(slurp(target), std::string(end) == "commit" ? "new" : "old");
        EXPECT_TRUE(strayFiles(sub, {"result.txt"}).empty());
    }
}

// A late commit that runs out of memory on its own thread (its check and its reasons compose
// text) fails at the settle, saying so, instead of ending the process; the target is kept and no
// temporary is left.
TEST_F(XCFileTest, ALateCommitShortOfMemoryFailsAtTheSettle) {
    const std::string sub = path("latenomem");
    fs::create_directories(sub);
    const std::string target = sub + "/result.txt";
    std::ofstream(target) << "old";
    xrayc::filSetCommitCheck([](std::string*) -> int { throw std::bad_alloc(); });
    std::string why;
    int rc = 0;
    {
        xrayc::XCLateCommit late;
        ASSERT_EQ(late.temp().open(target, "", true), 0);
        late.startWriting(putsText("new"));
        rc = late.settle(&why);
    }
    xrayc::filSetCommitCheck(nullptr);
    EXPECT_EQ(rc, ENOMEM);
    EXPECT_EQ(why, "out of memory");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(strayFiles(sub, {"result.txt"}).empty());
}

// Once the registered check refuses, no file is put in place: neither one committed at once, nor
// one committed late on its own thread, nor one held whose write was flushed while the check
// still let it go. Each fails with the check's reason; the target is kept and no temporary left.
TEST_F(XCFileTest, ACommitCheckThatTurnsRefusingKeepsEveryWayOfCommitting) {
    static std::atomic<bool> refusing{false};
    xrayc::filSetCommitCheck([](std::string* why) -> int {
        if (!refusing.load()) return 0;
        *why = "the listing could not be written";
        return ENOSPC;
    });
    const std::string sub = path("commitcheck");
    fs::create_directories(sub);
    const std::string target = sub + "/result.txt";
    for (const char* way : {"plain", "late", "held"}) {
        SCOPED_TRACE(way);
        std::ofstream(target) << "old";
        refusing = false;
        std::string why;
        int rc = 0;
        if (std::string(way) == "plain") {
            xrayc::XCTempFile t;
            ASSERT_EQ(t.open(target, ""), 0);
            EXPECT_EQ(t.file().puts("new"), 0);
            refusing = true;
            rc = t.commit(&why);
        } else {
            const bool held = std::string(way) == "held";
            xrayc::XCLateCommit late;
            ASSERT_EQ(late.temp().open(target, "", true), 0);
            if (!held) refusing = true;
            late.startWriting(putsText("new"), held);
            rc = late.settle(&why);
            if (held) {
                ASSERT_EQ(rc, 0) << why;
                refusing = true;
                rc = late.commit(&why);
                EXPECT_FALSE(late.pending());
            }
        }
        EXPECT_EQ(rc, ENOSPC);
        EXPECT_EQ(why, "the listing could not be written");
        EXPECT_EQ(slurp(target), "old");
        EXPECT_TRUE(strayFiles(sub, {"result.txt"}).empty());
    }
    xrayc::filSetCommitCheck(nullptr);
}
