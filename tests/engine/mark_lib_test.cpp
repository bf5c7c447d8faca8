/*
 * Checks the drawing of pixels, lines and boxes into a frame's byte overlay, and the writing of a
 * frame to a file with that overlay burnt into its counts. The drawing tests use a frame of 6 rows
 * and 8 columns and compare the marked positions with a wanted set. The writing tests put a path,
 * counts and marks into the slot that pLRU gives from a queue, call markWrite and read the file
 * back. The output directory is a setting that outlasts a call, so the fixture clears it after
 * each test.
 */
#include "engine/mark_lib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framebg/frq_lib.h"
#include "tests/shell/temp_dir.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;
using Pixels = std::set<std::pair<int, int>>;
namespace fs = std::filesystem;

// The (x, y) of every overlay byte equal to v.
Pixels marked(const Frame& f, unsigned char v = 9) {
    // The overlay is stored row by row, so index i lies at x = i % cols and y = i / cols. With 8
    // columns, index 47 is (7, 5).
    Pixels s;
    const int cols = f.nx();
    for (int i = 0; i < f.markup().nEl(); ++i)
        if (f.markup().az(i) == v) s.insert({i % cols, i / cols});
    return s;
}

// Complements marked, which sees a single value: equal counts mean that no byte was set to
// something else.
int nonZero(const Frame& f) {
    int n = 0;
    for (int i = 0; i < f.markup().nEl(); ++i) n += f.markup().az(i) != 0;
    return n;
}

// ============================================================ drawing

TEST(MarkDraw, LinesStepAlongTheLongerAxisRoundingHalvesToEven) {
    // For the line from (0, 0) to (4, 2), y grows by 0.5 per step in x. At x = 1 the 0.5 rounds to
    // 0 and at x = 3 the 1.5 rounds to 2, always to the even neighbour. This is what makes the
    // line the same from either end.
    struct Case {
        int x0, y0, x1, y1;
        Pixels want;
    };
    const std::vector<Case> kCases = {
        {0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}}},
        {4, 2, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}}},  // ends in either order
        {0, 0, 2, 4, {{0, 0}, {0, 1}, {1, 2}, {2, 3}, {2, 4}}},
        {3, 3, 3, 3, {{3, 3}}},
        {1, 5, 4, 2, {{1, 5}, {2, 4}, {3, 3}, {4, 2}}},  // the diagonal steps along x
        // off the bottom right: only the part on the 8 x 6 frame
        {5, 3, 9, 7, {{5, 3}, {6, 4}, {7, 5}}},
        // from far above the frame down its column 2
        {2, -1000000, 2, 1, {{2, 0}, {2, 1}}},
        {-3, 2, -1, 2, {}},
    };
    for (const Case& c : kCases) {
        // The size is given as rows, then columns, while points are given as x, then y.
        Frame f("t", 6, 8);
        markDrawLine(&f, c.x0, c.y0, c.x1, c.y1, 9, 0);
        EXPECT_EQ(marked(f), c.want) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
        EXPECT_EQ(nonZero(f), static_cast<int>(c.want.size()));
    }
}

TEST(MarkDraw, BoxOutlineLeavesOutTheCornersTheStyleSelects) {
    // outline of (1, 1)..(4, 3) without corners
    const Pixels sides = {{2, 1}, {3, 1}, {2, 3}, {3, 3}, {1, 2}, {4, 2}};
    struct Case {
        unsigned int itype;
        Pixels corners;
    };
    const std::vector<Case> kCases = {
        {0, {{1, 1}, {1, 3}, {4, 1}, {4, 3}}},
        {1, {{1, 3}, {4, 1}, {4, 3}}},
        {2, {{1, 1}, {4, 1}, {4, 3}}},
        {3, {{1, 1}, {1, 3}, {4, 3}}},
        {4, {{1, 1}, {1, 3}, {4, 1}}},
        {5, {{1, 3}, {4, 1}}},
        {13, {{1, 3}, {4, 1}}},  // only the low three bits count
        {6, {{1, 1}, {4, 3}}},
        {7, {}},
    };
    for (const Case& c : kCases) {
        // The sides are the same for every style; only the corner pixels are added per case. Style
        // 13 is 8 + 5 and so gives the corners of style 5.
        Pixels want = sides;
        want.insert(c.corners.begin(), c.corners.end());
        // corners given in every order draw the same box
        for (auto [x0, y0, x1, y1] :
             {std::tuple{1, 1, 4, 3}, std::tuple{4, 3, 1, 1}, std::tuple{4, 1, 1, 3}}) {
            Frame f("t", 6, 8);
            markDrawBox(&f, x0, y0, x1, y1, 9, c.itype);
            EXPECT_EQ(marked(f), want) << c.itype << " " << x0 << "," << y0;
            EXPECT_EQ(nonZero(f), static_cast<int>(want.size()));
        }
    }
}

TEST(MarkDraw, BoxEdgeCases) {
    {  // one pixel: drawn with style 0, not with 7
        Frame f("t", 6, 8);
        // A single pixel is a corner of its own box, so a style that leaves out all corners draws
        // nothing.
        markDrawBox(&f, 2, 2, 2, 2, 9, 7);
        EXPECT_EQ(nonZero(f), 0);
        markDrawBox(&f, 2, 2, 2, 2, 9, 0);
        EXPECT_EQ(marked(f), (Pixels{{2, 2}}));
    }
    {  // partly outside (8 columns, 6 rows): only the inside part, no wrap into other rows
        Frame f("t", 6, 8);
        // Of the outline from (6, 4) to (9, 7), the top row keeps x = 6 and 7 and the left column
        // adds (6, 5). The right and bottom sides lie outside the frame.
        markDrawBox(&f, 6, 4, 9, 7, 9, 0);
        EXPECT_EQ(marked(f), (Pixels{{6, 4}, {7, 4}, {6, 5}}));
        Frame g("t", 6, 8);
        // Here only the bottom row and the right column reach the frame. Without clipping, x = -1
        // in row 1 would land at the end of row 0.
        markDrawBox(&g, -2, -1, 1, 1, 9, 0);
        EXPECT_EQ(marked(g), (Pixels{{0, 1}, {1, 1}, {1, 0}}));
        Frame h("t", 6, 8);
        markDrawBox(&h, 10, 0, 12, 3, 9, 0);
        markDrawBox(&h, -5, -5, -1, -1, 9, 0);
        EXPECT_EQ(nonZero(h), 0);
    }
}

TEST(MarkDraw, PrimitivesGiveTheOverlayTheFrameSize) {
    Frame f("t", 6, 8);
    // A new frame has no overlay; the first mark creates it with 6 * 8 = 48 bytes.
    EXPECT_EQ(f.markup().nEl(), 0);
    markDrawPixel(&f, 7, 5, 100);
    ASSERT_EQ(f.markup().nEl(), 48);
    EXPECT_EQ(f.markup().az(7 + 5 * 8), 100);
    markDrawPixel(&f, 8, 0, 1);  // outside: nothing
    markDrawPixel(&f, 0, -1, 1);
    EXPECT_EQ(nonZero(f), 1);
    // marks accumulate; a later value replaces an earlier one on the same pixel
    markDrawPixel(&f, 7, 5, 1);
    // A box of 2 by 2 consists of corners only, so style 0 sets four pixels. With the one marked
    // before, that makes five.
    markDrawBox(&f, 0, 0, 1, 1, 255, 0);
    EXPECT_EQ(f.markup().az(7 + 5 * 8), 1);
    EXPECT_EQ(nonZero(f), 5);
    // an overlay of another size is made afresh
    f.markup().resize(5, 5, 0, 0);
    // The wrong-sized overlay is filled with 7, so a count of one afterwards shows that its old
    // contents were not carried over.
    f.markup().set(7);
    markDrawPixel(&f, 1, 1, 3);
    ASSERT_EQ(f.markup().nEl(), 48);
    EXPECT_EQ(nonZero(f), 1);
}

// ============================================================ writing

class MarkWrite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir = enterTempDir("mark_lib_test", &old); }
    static void TearDownTestSuite() { leaveTempDir(old, dir); }
    // Without this, a directory chosen by one test would still receive the files of the next.
    void TearDown() override { markSetOutputDir(""); }

    static Frame readBack(const std::string& name) {
        Frame g;
        xrayc::XCFile file = xrayc::fraOpen(name, "", "rb");
        g.read(file);
        xrayc::fraClose(file);
        return g;
    }
    // Files of a directory, names only.
    static std::set<std::string> files(const fs::path& d) {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(d)) s.insert(e.path().filename().string());
        return s;
    }

    static fs::path dir, old;
};
fs::path MarkWrite::dir, MarkWrite::old;

// The raw count of pixel (x, y) before the write.
unsigned int rawCount(int x, int y) {
    // Varies along both axes, so displaced pixels or exchanged axes are found, and stays below
    // 1000, well clear of the top bit used as a flag.
    return static_cast<unsigned int>((x * 7 + y * 13) % 1000);
}

TEST_F(MarkWrite, NonSquareFrameIsPaddedWithItsMarksBurntIn) {
    const int cols = 1024, rows = 768;
    FrameQueue q(rows, cols, 0, 0);
    FrameAndHKLs* slot = q.pLRU();
    ASSERT_NE(slot, nullptr);
    // The directory need not exist: only the file name is kept, prefixed with "mrk_", and the
    // result goes to the current directory.
    slot->m_pathname = "/nowhere/data/xtal_01_0042.001";
    Frame& f = slot->m_frame;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) f.az(x + y * cols) = rawCount(x, y);
    f.az(10 + 20 * cols) = 100u | 0x80000000u;  // inside a predicted spot
    f.az(11 + 20 * cols) = 0xFFFFFFFFu;         // masked out
    f.az(12 + 20 * cols) = 0x80000000u | 70000u;
    // The box ends on row 767, the last one before the padding, so a mark spilling over that edge
    // would be seen.
    markDrawBox(&f, 100, 700, 103, 767, 255, 0);
    markDrawPixel(&f, 1023, 0, 1);
    markDrawPixel(&f, 10, 20, 100);  // the mark wins over the spot marking
    // Taken before the write, so the expected pixels do not depend on what the writer does to the
    // slot.
    const Pixels box = marked(f, 255);

    markWrite(&q, true);
    EXPECT_EQ(files("."), (std::set<std::string>{"mrk_xtal_01_0042.001"}));
    const Frame g = readBack("mrk_xtal_01_0042.001");
    ASSERT_EQ(g.nx(), 1024);
    ASSERT_EQ(g.ny(), 1024);
    EXPECT_EQ(g.header().geti(xrayc::hdrFORMAT), xrayc::frmKUVOI_FORMAT);
    int bad = 0;
    for (int y = 0; y < 1024; ++y) {
        for (int x = 0; x < cols; ++x) {
            // The frame is widened to a square of 1024, and rows 768 to 1023 must be empty.
            unsigned int want = y < rows ? rawCount(x, y) : 0u;
            if (box.count({x, y})) want = 255;
            if (x == 1023 && y == 0) want = 1;
            if (x == 10 && y == 20) want = 100;
            if (x == 11 && y == 20) want = 0;
            // A pixel with the top bit set loses the flag and gains 32: 70000 becomes 70032. It is
            // a sum and not a bit being set, since 70000 already contains the bit for 32.
            if (x == 12 && y == 20) want = 70032;
            // All wrong pixels are counted but only the first four are described, which keeps a
            // failure readable over a million pixels.
            if (g.val(x, y) != want && ++bad < 5)
                ADD_FAILURE() << x << "," << y << ": " << g.val(x, y) << " want " << want;
        }
    }
    EXPECT_EQ(bad, 0);
    // The box is 4 wide and 68 high: two rows of 4 and two columns of the remaining 66, or 140
    // pixels.
    EXPECT_EQ(box.size(), 2u * 4 + 2u * 66);
}

TEST_F(MarkWrite, FormatFollowsTheExtensionAndFilesGoToTheOutputDirectory) {
    fs::create_directory("out");
    markSetOutputDir("out");
    struct Case {
        const char* path;
        const char* file;
        int format;
    };
    const Case kCases[] = {
        {"/data/run/xtal_01_0042.qfrm", "mrk_xtal_01_0042.qfrm", xrayc::frmVALLOR_FORMAT},
        {"frames/a_0001.QFRM", "mrk_a_0001.QFRM", xrayc::frmVALLOR_FORMAT},
        {"a_0002.001", "mrk_a_0002.001", xrayc::frmKUVOI_FORMAT},
    };
    std::set<std::string> want;
    for (const Case& c : kCases) {
        // A new queue for each case, so the slot holds only the path and counts set here.
        FrameQueue q(32, 32, 0, 0);
        q.pLRU()->m_pathname = c.path;
        Frame& f = q.pLRU()->m_frame;
        // Each pixel holds its own index, so a value read back also tells where it came from.
        for (int i = 0; i < f.nEl(); ++i) f.az(i) = static_cast<unsigned int>(i);
        f.az(5) = 0x80000000u | 100u;
        f.az(6) = 0xFFFFFFFFu;
        markWrite(&q, true);
        want.insert(c.file);
        // The list of wanted files grows with the cases, so earlier results must survive and no
        // helper file may stay behind.
        EXPECT_EQ(files("out"), want) << c.path;  // nothing left beside it
        const Frame g = readBack(std::string("out/") + c.file);
        EXPECT_EQ(g.header().geti(xrayc::hdrFORMAT), c.format) << c.path;
        ASSERT_EQ(g.nEl(), 32 * 32);
        // The flagged count 100 plus 32; the masked pixel next to it becomes 0.
        EXPECT_EQ(g.val(5), 132u);
        EXPECT_EQ(g.val(6), 0u);
        EXPECT_EQ(g.val(7), 7u);
        EXPECT_EQ(g.val(1023), 1023u);
    }
    EXPECT_FALSE(fs::exists("mrk_a_0002.001"));
}

TEST_F(MarkWrite, NothingWithoutAFrameFileAndErrorsForAnUnwritableTarget) {
    fs::create_directory("empty");
    markSetOutputDir("empty");
    // A null queue and, below, a slot without a path are both accepted quietly: no exception and
    // no file.
    markWrite(nullptr, true);
    FrameQueue q(16, 16, 0, 0);
    markWrite(&q, true);  // the slot holds no frame file
    EXPECT_TRUE(files("empty").empty());

    markSetOutputDir("no/such/dir");
    q.pLRU()->m_pathname = "x_0001.001";
    // Stays empty if nothing is thrown, and the search below then fails, so a missing exception is
    // caught as well as a message without the file name.
    std::string what;
    try {
        markWrite(&q, true);
    } catch (const xrayc::XCErr& e) {
        what = e.what();
    }
    EXPECT_NE(what.find("mrk_x_0001.001"), std::string::npos) << what;
}

}  // namespace
