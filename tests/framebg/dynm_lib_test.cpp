// Dynamic masks: candidate names, the search beside the frames and in "dm", the size checks,
// the series read, the wait for masks not yet written, and the merge into frames.

#include "framebg/dynm_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framebg/bgf_lib.h"
#include "tests/xrayc/err_catch.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"

namespace {

using testutil::errCode;

namespace fs = std::filesystem;
using Mask = xrayc::XCFrame<unsigned char>;

constexpr int kDynmCode = 2013 << 16;

std::vector<std::string> gLines;
int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// Writes a nrows x ncols mask whose pixel j is px[j % px.size()].
void writeMask(const std::string& name, int nrows, int ncols,
               const std::vector<unsigned char>& px) {
    Mask m("Dynamic Mask", nrows, ncols);
    for (int j = 0; j < nrows * ncols; ++j) m.data()[j] = px[j % px.size()];
    xrayc::XCFile f = xrayc::fraOpen(name, "", "wb");
    m.write(f, xrayc::VALLOR, false, true);
    xrayc::fraClose(f);
}

std::vector<unsigned char> maskPixels() {
    const Mask* m = dynmFrame();
    return m ? std::vector<unsigned char>(m->data(), m->data() + m->nEl())
             : std::vector<unsigned char>();
}

class Dynm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sOld = fs::current_path();
        sDir = fs::temp_directory_path() / ("dynm_lib_test_" + std::to_string(getpid()));
        fs::remove_all(sDir);
        fs::create_directories(sDir);
        fs::current_path(sDir);
        xrayc::fraLibOpen();
    }
    static void TearDownTestSuite() {
        xrayc::fraLibClose();
        fs::current_path(sOld);
        fs::remove_all(sDir);
    }
    void SetUp() override {
        gLines.clear();
        dynmTerm();
        for (const auto& e : fs::directory_iterator(sDir)) fs::remove_all(e.path());
    }
    void TearDown() override { dynmTerm(); }

    static fs::path sOld, sDir;
};
fs::path Dynm::sOld, Dynm::sDir;

TEST_F(Dynm, CandidateNamesFollowTheFrameNameForm) {
    struct Case {
        const char* file;
        const char* dflt;
        const char* name1;
        const char* name2;
    };
    const Case kCases[] = {
        {"sample_01_0001.qfrm", "", "sample_dm_01_0001.qfrm", ""},
        {"/data/run/a_01_0001.qfrm", "", "/data/run/a_dm_01_0001.qfrm", ""},
        {"sample_01_0001", "/data/x/.qfrm", "/data/x/sample_dm_01_0001.qfrm", ""},
        // the ".qfrm" extension without the series form, or with a base of only 8 characters
        {"/d/scan.qfrm", "", "/d/dm_scan.qfrm", ""},
        {"_01_0001.QFRM", "", "dm__01_0001.QFRM", ""},
        // older names: a second candidate from the last two characters of the base
        {"sample01.001", "", "dm_sample01.001", "dmask_01.001"},
        {"/d/x.y/ab.0a1", "", "/d/x.y/dm_ab.0a1", "/d/x.y/dmask_ab.0a1"},
        {"x.001", "", "dm_x.001", ""},
    };
    for (const Case& c : kCases) {
        std::string n1 = "?", n2 = "?";
        dynmFrameNameToMaskName(c.file, c.dflt, &n1, &n2);
        EXPECT_EQ(n1, c.name1) << c.file;
        EXPECT_EQ(n2, c.name2) << c.file;
    }
}

TEST_F(Dynm, SearchTriesBesideTheFramesThenInDmInOrder) {
    std::string name, err;
    EXPECT_FALSE(dynmInit("sample01.001", "", 3, 4, &name, &err, keepLine));
    const std::vector<std::string> older = {
        "Checking for dynamic mask dm_sample01.001", "Checking for dynamic mask dm/dm_sample01.001",
        "Checking for dynamic mask dmask_01.001", "Checking for dynamic mask dm/dmask_01.001"};
    EXPECT_EQ(gLines, older);
    EXPECT_FALSE(dynmIsAvailable());

    gLines.clear();
    EXPECT_FALSE(dynmInit("sample_01_0001.qfrm", "", 3, 4, &name, &err, keepLine));
    const std::vector<std::string> series = {"Checking for dynamic mask sample_dm_01_0001.qfrm",
                                             "Checking for dynamic mask dm/sample_dm_01_0001.qfrm"};
    EXPECT_EQ(gLines, series);

    // the last place holds it: every earlier one is tried first
    fs::create_directories("dm");
    writeMask("dm/dmask_01.001", 3, 4, {0, 127});
    gLines.clear();
    ASSERT_TRUE(dynmInit("sample01.001", "", 3, 4, &name, &err, keepLine));
    EXPECT_EQ(gLines, older);
    EXPECT_EQ(name, "dm/dmask_01.001");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(dynmIsAvailable());
    EXPECT_EQ(maskPixels(),
              (std::vector<unsigned char>{0, 127, 0, 127, 0, 127, 0, 127, 0, 127, 0, 127}));

    // the frame's directory (given through the default) is searched before its "dm"
    fs::create_directories("run/dm");
    writeMask("run/dm/sample_dm_01_0001.qfrm", 3, 4, {5});
    gLines.clear();
    ASSERT_TRUE(dynmInit("sample_01_0001", "run/.qfrm", 3, 4, &name, &err, keepLine));
    EXPECT_EQ(gLines, (std::vector<std::string>{
                          "Checking for dynamic mask run/sample_dm_01_0001.qfrm",
                          "Checking for dynamic mask run/dm/sample_dm_01_0001.qfrm"}));
    EXPECT_EQ(name, "run/dm/sample_dm_01_0001.qfrm");
}

TEST_F(Dynm, FirstMaskOfAnotherSizeIsRefused) {
    writeMask("dm_frame.qfrm", 4, 3, {1});
    std::string name, err, msg;
    EXPECT_EQ(errCode([&] { dynmInit("frame.qfrm", "", 3, 4, &name, &err, keepLine); }, &msg),
              kDynmCode | 2);
    EXPECT_NE(msg.find("Dynamic mask size does not match frame size"), std::string::npos);
    EXPECT_FALSE(dynmIsAvailable());
}

TEST_F(Dynm, SeriesIsReadMaskByMaskAndRestartsFromTheFirst) {
    writeMask("s_dm_01_0001.qfrm", 2, 3, {1});
    writeMask("s_dm_01_0002.qfrm", 2, 3, {2});
    writeMask("s_dm_01_0003.qfrm", 2, 3, {3});
    std::string name, err;
    ASSERT_TRUE(dynmInit("s_01_0001.qfrm", "", 2, 3, &name, &err, keepLine));
    EXPECT_EQ(maskPixels(), std::vector<unsigned char>(6, 1));
    ASSERT_TRUE(dynmReReadFirstMask());
    EXPECT_EQ(maskPixels(), std::vector<unsigned char>(6, 1));
    ASSERT_TRUE(dynmReadNextMask());
    EXPECT_EQ(maskPixels(), std::vector<unsigned char>(6, 2));
    ASSERT_TRUE(dynmReadNextMask());
    EXPECT_EQ(maskPixels(), std::vector<unsigned char>(6, 3));
    ASSERT_TRUE(dynmReReadFirstMask());
    EXPECT_EQ(maskPixels(), std::vector<unsigned char>(6, 1));
    ASSERT_TRUE(dynmReadNextMask());
    ASSERT_TRUE(dynmReadNextMask());

    // the fourth is missing: with no time to wait the series ends at once
    std::string msg;
    EXPECT_EQ(errCode([] { dynmReadNextMask(); }, &msg), kDynmCode | 3);
    EXPECT_NE(msg.find("Dynamic mask not found: s_dm_01_0004.qfrm"), std::string::npos) << msg;
    EXPECT_FALSE(dynmIsAvailable());
    // nothing loaded: no file is touched
    writeMask("s_dm_01_0004.qfrm", 2, 3, {4});
    EXPECT_FALSE(dynmReadNextMask());
    EXPECT_FALSE(dynmReReadFirstMask());
}

TEST_F(Dynm, LaterMaskOfAnotherSizeIsRefused) {
    writeMask("s_dm_01_0001.qfrm", 2, 3, {1});
    writeMask("s_dm_01_0002.qfrm", 3, 3, {1});
    std::string name, err;
    ASSERT_TRUE(dynmInit("s_01_0001.qfrm", "", 2, 3, &name, &err, keepLine));
    EXPECT_EQ(errCode([] { dynmReadNextMask(); }), kDynmCode | 2);
    EXPECT_FALSE(dynmIsAvailable());
    xrayc::XCFrame<unsigned int> f("F", 3, 3);
    EXPECT_FALSE(dynmMergeIfAvailable(&f));
}

TEST_F(Dynm, MaskNotYetWrittenIsWaitedFor) {
    writeMask("w_dm_01_0001.qfrm", 2, 2, {1});
    std::string name, err;
    ASSERT_TRUE(dynmInit("w_01_0001.qfrm", "", 2, 2, &name, &err, keepLine, 60.0));
    // the acquisition writes the second mask a little later (under another name first, so
    // that it appears whole)
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeMask("w_tmp.qfrm", 2, 2, {9});
        fs::rename("w_tmp.qfrm", "w_dm_01_0002.qfrm");
    });
    const bool ok = dynmReadNextMask();
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(maskPixels(), std::vector<unsigned char>(4, 9));

    // one that never comes ends the wait at the time-out
    ASSERT_TRUE(dynmInit("w_01_0001.qfrm", "", 2, 2, &name, &err, keepLine, 0.2));
    ASSERT_TRUE(dynmReadNextMask());
    EXPECT_EQ(errCode([] { dynmReadNextMask(); }), kDynmCode | 3);
}

TEST_F(Dynm, MergeExcludesMaskedPixelsOnly) {
    writeMask("dm_f.qfrm", 2, 3, {0, 127, 200, 1, 0, 3});
    std::string name, err;
    xrayc::XCFrame<unsigned int> f("F", 2, 3);
    for (int j = 0; j < 6; ++j) f.data()[j] = 100 + j;
    EXPECT_FALSE(dynmMergeIfAvailable(&f));  // nothing loaded yet
    EXPECT_EQ(f.data()[0], 100u);
    ASSERT_TRUE(dynmInit("f.qfrm", "", 2, 3, &name, &err, keepLine));
    EXPECT_FALSE(dynmMergeIfAvailable(nullptr));
    EXPECT_TRUE(dynmMergeIfAvailable(&f));
    const std::vector<unsigned int> want = {0xFFFFFFFFu, 101, 102, 103, 0xFFFFFFFFu, 105};
    EXPECT_EQ(std::vector<unsigned int>(f.data(), f.data() + 6), want);
    // a smaller frame is merged over its own pixels only
    xrayc::XCFrame<unsigned int> small("S", 1, 2);
    small.data()[0] = small.data()[1] = 7;
    EXPECT_TRUE(dynmMergeIfAvailable(&small));
    EXPECT_EQ(small.data()[0], 0xFFFFFFFFu);
    EXPECT_EQ(small.data()[1], 7u);
    // the end of the run's background ends the masks too
    bgfTerm();
    EXPECT_FALSE(dynmIsAvailable());
    EXPECT_EQ(dynmFrame(), nullptr);
}

}  // namespace
