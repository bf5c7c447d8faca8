// Opening frame files: the extension retried in lower case, and frame index files, their
// references, their loading and their faults.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/xrayc/fra_test_util.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"

namespace {

using namespace fratest;

TEST_F(FrameFiles, OpenRetriesTheExtensionInLowerCase) {
    put("image.qfrm", "x");
    XCFile f = xrayc::fraOpen(path("image.QFRM"), "", "r");
    EXPECT_NE(f.getFp(), nullptr);
    EXPECT_EQ(f.getFilename(), path("image.qfrm"));
    xrayc::fraClose(f);

    const xrayc::XCErr e = caught([] { xrayc::fraOpen(path("missing.QFRM"), "", "rb"); });
    EXPECT_EQ(e.get(), ENOENT);
    EXPECT_EQ(e.getFacility(), "FRA");
    const std::string what = e.what();
    const std::string tail = ": " + path("missing.QFRM");
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
}

TEST_F(FrameFiles, IndexReferencesNameEntriesOfAnIndexFile) {
    put("frame_a.qfrm", "a");
    put("frame_b.qfrm", "b");
    std::string lines;
    for (int k = 0; k < 12; ++k) {
        const std::string name = k == 0 ? "frame_a.qfrm" : k == 10 ? "frame_b.qfrm" : "f.qfrm";
        lines += std::to_string(k + 1) + "  " + path(k == 1 ? "frame_b.qfrm" : name) + "\n";
    }
    const std::string index = put("runs.lst", lines);

    struct Case {
        std::string ref;
        int ier;
        std::string opened;
    };
    const Case kCases[] = {
        {index + "#1", 0, path("frame_b.qfrm")},
        {index + "##1", 0, path("frame_b.qfrm")},
        {index + "#0", 0, path("frame_a.qfrm")},
        {index + "##A", 0, path("frame_b.qfrm")},
        {index + "##a", 0, path("frame_b.qfrm")},
        {index + "#12", -1, index + "#12"},
        {index + "#-1", -1, index + "#-1"},
        {"   " + index + "#1", 0, path("frame_b.qfrm")},
        {path("frame_a.qfrm"), 0, path("frame_a.qfrm")},
    };
    for (const Case& c : kCases) {
        std::string opened;
        int ier = 99;
        XCFile f = xrayc::fraIOpen(c.ref, "", "rb", &opened, &ier);
        EXPECT_EQ(ier, c.ier) << c.ref;
        EXPECT_EQ(opened, c.opened) << c.ref;
        EXPECT_EQ(f.getFp() != nullptr, c.ier == 0) << c.ref;
        if (f.getFp() != nullptr) xrayc::fraClose(f);
    }
    for (const std::string& bad : {index + "#", index + "##", index + "#x1", index + "# "}) {
        std::string opened;
        int ier = 0;
        EXPECT_EQ(errCode([&] { xrayc::fraIOpen(bad, "", "rb", &opened, &ier); }), fraCode(11))
            << bad;
    }
    xrayc::fraCloseIndex();
}

TEST_F(FrameFiles, AnIndexIsLoadedOnceUntilAnotherIsNamed) {
    put("one.qfrm", "1");
    put("two.qfrm", "2");
    const std::string first = put("first.lst", "1 " + path("one.qfrm") + "\n");
    const std::string second = put("second.lst", "1 " + path("two.qfrm") + "\n");
    std::string opened;
    int ier = 0;
    xrayc::fraIOpen(first + "#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("one.qfrm"));
    // Changing the file does not matter while the list stays loaded ...
    put("first.lst", "1 " + path("two.qfrm") + "\n");
    xrayc::fraIOpen(first + "#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("one.qfrm"));
    // ... an empty name refers to the list loaded last ...
    xrayc::fraIOpen("#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("one.qfrm"));
    // ... another index replaces it, and after closing the first is read afresh.
    xrayc::fraIOpen(second + "#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("two.qfrm"));
    xrayc::fraCloseIndex();
    xrayc::fraIOpen(first + "#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("two.qfrm"));
    std::string s = "x";
    EXPECT_EQ(xrayc::fraReadIndex(0, &s), 0);
    EXPECT_EQ(xrayc::fraReadIndex(1, &s), -1);
    EXPECT_EQ(s, "");
    xrayc::fraCloseIndex();
}

// Opening the library again after use starts as the first opening did: no index loaded, so an
// empty index name finds no frame, and the next index named is read afresh.
TEST_F(FrameFiles, OpeningTheLibraryAgainForgetsTheIndex) {
    put("one.qfrm", "1");
    const std::string list = put("list.lst", "1 " + path("one.qfrm") + "\n");
    std::string opened;
    int ier = 0;
    xrayc::fraLibOpen();
    xrayc::fraIOpen(list + "#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("one.qfrm"));
    xrayc::fraLibClose();
    xrayc::fraLibOpen();
    std::string s = "x";
    EXPECT_EQ(xrayc::fraReadIndex(0, &s), -1);
    EXPECT_EQ(s, "");
    put("list.lst", "1 " + path("two.qfrm") + "\n");
    put("two.qfrm", "2");
    xrayc::fraIOpen(list + "#0", "", "rb", &opened, &ier);
    EXPECT_EQ(opened, path("two.qfrm"));
    xrayc::fraLibClose();
}

// A damaged index file is refused naming the file and the line, and none of its names stays
// loaded for the next open; an index file that cannot be opened or read is named too.
TEST_F(FrameFiles, BadIndexFilesAreErrors) {
    struct Case {
        const char* name;
        std::string text;
        int line;
    };
    const Case kCases[] = {
        {"single.lst", "1 a.qfrm\nlonely\n", 2},
        {"blank.lst", "1 a.qfrm\n2 b.qfrm\n\n3 c.qfrm\n", 3},
        {"first.lst", "a.qfrm\n", 1},
        // a line longer than an entry holds, which read "Value too large for defined data type"
        {"long.lst", "1 a.qfrm\n2 " + std::string(200, 'b') + ".qfrm\n", 2},
    };
    std::string opened;
    int ier = 0;
    for (const Case& c : kCases) {
        const std::string index = put(c.name, c.text);
        const xrayc::XCErr e =
            caught([&] { xrayc::fraIOpen(index + "#0", "", "rb", &opened, &ier); });
        EXPECT_EQ(e.get(), fraCode(11)) << c.name;
        const std::string want = index + " line " + std::to_string(c.line);
        EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        std::string s;
        EXPECT_EQ(xrayc::fraReadIndex(0, &s), -1) << c.name;
        xrayc::fraCloseIndex();
    }
    const xrayc::XCErr e =
        caught([&] { xrayc::fraIOpen(path("nowhere.lst") + "#0", "", "rb", &opened, &ier); });
    EXPECT_EQ(e.get(), ENOENT);
    EXPECT_EQ(e.getFacility(), "FRA");
    EXPECT_NE(std::string(e.what()).find("nowhere.lst"), std::string::npos) << e.what();
    xrayc::fraCloseIndex();
    fs::create_directory(path("folder.lst"));
    const xrayc::XCErr d =
        caught([&] { xrayc::fraIOpen(path("folder.lst") + "#0", "", "rb", &opened, &ier); });
    EXPECT_NE(std::string(d.what()).find(path("folder.lst") + " line 1"), std::string::npos)
        << d.what();
    xrayc::fraCloseIndex();
}

// An index file whose first line never ends (a link to a device that gives NUL bytes without
// end) was read for ever: it is refused at its first line.
TEST_F(FrameFiles, AnIndexFileWithoutLineEndIsRefusedAtItsFirstLine) {
    const std::string index = path("zero.lst");
    fs::create_symlink("/dev/zero", index);
    const std::string got = testutil::inChild([&] {
        std::string opened;
        int ier = 0;
        const xrayc::XCErr e =
            caught([&] { xrayc::fraIOpen(index + "#0", "", "rb", &opened, &ier); });
        xrayc::fraCloseIndex();
        return std::to_string(e.get()) + " " + e.what();
    });
    EXPECT_EQ(got.rfind(std::to_string(fraCode(11)) + " ", 0), 0u) << got;
    EXPECT_NE(got.find(index + " line 1: longer than 131 characters"), std::string::npos) << got;
}

// A NUL byte inside a frame's name cut it there and the frame of the cut name was opened: an
// index line holding one is refused naming the index file, the line and the column.
TEST_F(FrameFiles, AnIndexLineHoldingANulByteIsRefused) {
    using namespace std::string_literals;
    put("frame_a.qfrm", "a");
    const std::string named = "2 " + path("frame_a.qfrm");
    const std::string index =
        put("nul.lst", "1 " + path("frame_a.qfrm") + "\n" + named + "\0.bad\n"s);
    std::string opened;
    int ier = 0;
    const xrayc::XCErr e = caught([&] { xrayc::fraIOpen(index + "#1", "", "rb", &opened, &ier); });
    EXPECT_EQ(e.get(), fraCode(11));
    const std::string want =
        index + " line 2: NUL byte in column " + std::to_string(named.size() + 1);
    EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    // nothing of the refused list stays loaded
    std::string s;
    EXPECT_EQ(xrayc::fraReadIndex(0, &s), -1);
    xrayc::fraCloseIndex();
}

}  // namespace
