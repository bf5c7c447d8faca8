/*
 * Checks the error class: how facility and error number make one code, how facility name, line and
 * message make the text, and how errors are copied, changed, cleared and filled from errno or a
 * standard exception. Errors also act beyond themselves: one with a non-zero code becomes the
 * process's last error, tested between errLibOpen and errLibClose, and one whose level is low
 * enough is written to the debug stream. Tests of that output install a capturing function for
 * their duration.
 */
#include "xrayc/err_lib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "xrayc/dbg_lib.h"

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

int capture(const std::string& text, xrayc::DbgSeverity) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(text);
    return 0;
}

// Installs the capturing output function at a chosen debug level and puts the old one back.
class DebugCapture {
  public:
    // The level is read and set before the output function goes in, because the first level query
    // of a process resets the output function and would remove capture again.
    explicit DebugCapture(int level) : m_level(xrayc::dbgGetLevel()) {
        xrayc::dbgSetLevel(level);
        m_old = xrayc::dbgSetOut(capture, true);
        gLines.clear();
    }
    ~DebugCapture() {
        // Only the function and the level were remembered; the newline flag becomes false whatever
        // it was before.
        xrayc::dbgSetOut(m_old, false);
        xrayc::dbgSetLevel(m_level);
    }

  private:
    int m_level;
    xrayc::PFDBGOUT m_old;
};

const char* kRemoveMsg = "Remove file returned EACCES (file may be read-only): ";

TEST(XCErr, DefaultIsEmpty) {
    xrayc::XCErr e;
    EXPECT_EQ(e.get(), 0);
    EXPECT_FALSE(e.testErr());
    EXPECT_EQ(e.getFacility(), "");
    // With no text of its own the error answers with the text of a plain std::exception.
    EXPECT_STREQ(e.what(), "std::exception");
}

TEST(XCErr, ComposesCodeAndText) {
    struct Case {
        int facil, ier;
        const char* msg;
        const char* fac;
        int line;
        int code;
        const char* what;
    };
    const Case kCases[] = {
        {2030, 4, kRemoveMsg, "FIL", 460, 133038084,
         "FIL:460 Remove file returned EACCES (file may be read-only): "},
        {2030, 4, "m", "FIL", 0, 133038084, "FIL m"},
        {2030, 4, "m", "FIL", -1, 133038084, "FIL m"},
        {2030, 4, "bare", "", 77, 133038084, "bare"},
        {2047, 1, "", "THR", 12, (2047 << 16) | 1, "THR:12 std::exception"},
        {0, -9999, "neg", "X", 3, -9999, "X:3 neg"},
    };
    for (const auto& c : kCases) {
        // The last argument is the debug level from which the error is written to the debug
        // stream; a value this high keeps the test quiet.
        xrayc::XCErr e(c.facil, c.ier, c.msg, c.fac, c.line, 1000000);
        std::string s;
        EXPECT_EQ(e.get(&s), c.code) << c.what;
        EXPECT_EQ(s, c.what);
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_EQ(e.getFacility(), c.fac);
    }
}

TEST(XCErr, AppMessageKeepsTheLine) {
    xrayc::XCErr e(2030, 4, kRemoveMsg, "FIL", 460, 1000);
    // The text is joined on without a separator, which is why kRemoveMsg ends in ": ".
    e.appMessage("/tmp/x.raw");
    EXPECT_EQ(std::string(e.what()), std::string("FIL:460 ") + kRemoveMsg + "/tmp/x.raw");
    EXPECT_EQ(e.get(), 133038084);
}

TEST(XCErr, SetMessageReplacesLineOnlyWhenGiven) {
    xrayc::XCErr e(1, 2, "old", "F", 50);
    // A negative line keeps the stored 50, 0 removes the line from the text and a positive one
    // replaces it. The constructor differs, as -1 there means no line.
    e.setMessage("new", -1);
    EXPECT_STREQ(e.what(), "F:50 new");
    e.setMessage("newer", 0);
    EXPECT_STREQ(e.what(), "F newer");
    e.setMessage("last", 9);
    EXPECT_STREQ(e.what(), "F:9 last");
    EXPECT_EQ(e.get(), (1 << 16) | 2);
}

TEST(XCErr, CopiesAndClears) {
    xrayc::XCErr a(2030, 6, "in use", "FIL", 464);
    xrayc::XCErr b(a);
    xrayc::XCErr c;
    c = a;
    for (const xrayc::XCErr* e : {&b, &c}) {
        EXPECT_EQ(e->get(), a.get());
        EXPECT_STREQ(e->what(), a.what());
    }
    a.clear();
    EXPECT_EQ(a.get(), 0);
    EXPECT_STREQ(a.what(), "std::exception");
    // b holds its own text, so clearing a must not touch it.
    EXPECT_STREQ(b.what(), "FIL:464 in use");
}

TEST(XCErr, SystemErrorForm) {
    xrayc::XCErr e;
    // set takes its code from errno, so errno is assigned directly before the call, where nothing
    // else can change it.
    errno = 2;
    EXPECT_EQ(e.set("FIL", 131, 1000), 2);
    EXPECT_EQ(e.get(), 2);
    EXPECT_EQ(std::string(e.what()), std::string("FIL:131 ") + std::strerror(2));

    errno = 0;
    xrayc::XCErr none;
    // With errno at 0 there is nothing to report, and the object stays without an error.
    EXPECT_EQ(none.set("FIL", 131, 1000), 0);
    EXPECT_FALSE(none.testErr());
}

TEST(XCErr, StandardExceptionForm) {
    xrayc::XCErr e;
    // A standard exception carries no number, so the fixed code -9999 stands for it.
    EXPECT_EQ(e.set(std::runtime_error("disk on fire"), "ENG", 5), -9999);
    EXPECT_STREQ(e.what(), "ENG:5 disk on fire");
}

// A refusal for lack of memory is known as one through every copy, whichever form it came in,
// until the error is set anew; the command's words for it name the command.
TEST(XCErr, KnowsALackOfMemoryThroughCopies) {
    struct Case {
        const char* what;
        std::function<void(xrayc::XCErr*)> make;
        bool noMemory;
    };
    const Case kCases[] = {
        {"std::bad_alloc", [](xrayc::XCErr* e) { e->set(std::bad_alloc(), "ENG", 5); }, true},
        {"another exception",
         [](xrayc::XCErr* e) { e->set(std::runtime_error("disk on fire"), "ENG", 5); }, false},
        {"ENOMEM",
         [](xrayc::XCErr* e) {
             errno = ENOMEM;
             e->set("FIL", 7);
         },
         true},
        {"another system error",
         [](xrayc::XCErr* e) {
             errno = ENOENT;
             e->set("FIL", 7);
         },
         false},
    };
    for (const Case& c : kCases) {
        xrayc::XCErr e;
        c.make(&e);
        EXPECT_EQ(e.noMemory(), c.noMemory) << c.what;
        // Copy construction and assignment are separate paths, and each has to carry the mark
        // along.
        const xrayc::XCErr copy(e);
        xrayc::XCErr assigned;
        assigned = e;
        EXPECT_EQ(copy.noMemory(), c.noMemory) << c.what;
        EXPECT_EQ(assigned.noMemory(), c.noMemory) << c.what;
        // The same object is reused on purpose: a mark left over from the earlier set would make
        // this unrelated error look like a lack of memory.
        e.set(2030, 6, "in use", "FIL", 464, 1000);
        EXPECT_FALSE(e.noMemory()) << c.what;
    }
    EXPECT_EQ(xrayc::errNoMemoryText("GLOBAL"), "out of memory while running GLOBAL");
}

TEST(XCErr, ThrowsAndCatchesAsStandardException) {
    try {
        throw xrayc::XCErr(2030, 2, "gone", "FIL", 10);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "FIL:10 gone");
        return;
    }
    FAIL() << "not caught";
}

TEST(LastXCErr, KeepsTheLatestNonZeroError) {
    xrayc::errLibOpen();
    xrayc::XCErr* last = xrayc::errGetLastXCErr();
    // The pointer is the same on each call, so last can be fetched once and shows the errors
    // raised after it.
    ASSERT_EQ(last, xrayc::errGetLastXCErr());
    xrayc::XCErr first(2030, 1, "first", "FIL", 11);
    EXPECT_EQ(last->get(), (2030 << 16) | 1);
    EXPECT_STREQ(last->what(), "FIL:11 first");

    // Code 0 means no error and leaves the record alone.
    xrayc::XCErr zero(0, 0, "nothing", "X", 12);
    EXPECT_STREQ(last->what(), "FIL:11 first");

    xrayc::XCErr second(2047, 1, "second", "THR", -1);
    EXPECT_EQ(last->get(), (2047 << 16) | 1);
    EXPECT_STREQ(last->what(), "THR second");

    // Changing the message records the error again, so first becomes the latest although second
    // was raised after it.
    first.setMessage("amended", 20);
    EXPECT_STREQ(last->what(), "FIL:20 amended");
    EXPECT_EQ(xrayc::errLibClose(), 0);
}

TEST(LastXCErr, StaysWholeWhenThreadsRaiseAtOnce) {
    xrayc::errLibOpen();
    std::vector<std::thread> threads;
    // Thread numbers start at 1 because facility 0 with k = 0 would give code 0, which is not
    // recorded.
    for (int t = 1; t <= 8; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < 2000; ++k)
                xrayc::XCErr e(t, k, "thread " + std::to_string(t) + " error " + std::to_string(k),
                               "T" + std::to_string(t), k + 1);
        });
    }
    for (auto& th : threads) th.join();
    const xrayc::XCErr* last = xrayc::errGetLastXCErr();
    const int code = last->get();
    // Facility and number are taken back out of the code and must agree with the text. Code 196613
    // gives t = 3 and k = 5, so the text has to be "T3:6 thread 3 error 5"; a record mixed from
    // two threads would not match.
    const int t = code >> 16, k = code & 0xffff;
    EXPECT_EQ(std::string(last->what()), "T" + std::to_string(t) + ":" + std::to_string(k + 1) +
                                             " thread " + std::to_string(t) + " error " +
                                             std::to_string(k));
    xrayc::errLibClose();
}

TEST(XCErr, WritesToTheDebugStreamByLevel) {
    DebugCapture cap(10);
    // Its level 1000 is above the current 10, so nothing is written; the next error has exactly
    // 10, which is enough.
    xrayc::XCErr fil(2030, 4, "quiet", "FIL", 1, 1000);
    EXPECT_TRUE(gLines.empty());
    xrayc::XCErr hdr(1102, 3, "loud", "HDR", 2, 10);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], "HDR:2 loud");

    // The fixed message goes out at construction; a detail appended later only at the top level.
    hdr.appMessage(" detail");
    EXPECT_EQ(gLines.size(), 1u);
    // Unlike the last-error record, the debug stream takes an error with code 0 too.
    xrayc::XCErr zero(0, 0, "code zero still writes", "", -1, 5);
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[1], "code zero still writes");
}

}  // namespace
