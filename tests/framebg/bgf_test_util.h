// Test helpers of the running background's tests: frames and their pixels, a counting
// detector, a flat detector facing the beam, a background frame with a run's header items, the
// lines and warnings a call gives, and the fixtures: the running background on the worker pool
// (Bgf), with the CONFIGURE command's pool (BgfNewMask), and in a fresh working directory with
// the frame library open (BgfActive).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framebg/bgf_lib.h"
#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "shell/zentpool.h"
#include "tests/xrayc/err_catch.h"
#include "tests/xrayc/pool_threads.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/thr_lib.h"

using testutil::errCode;

namespace bgftest {

using Frame = xrayc::XCFrame<unsigned int>;

inline constexpr int kBgfCode = 2005 << 16;

// A counting detector: the variance of a level of n counts is max(n, 1).
inline void countingDetector() {
    xrayc::frmSetEsdParams(xrayc::FRM_MULTIWIRE, 1.0f, 1.0f, 1.0f, 0, 1000000);
    xrayc::FrmQVarClass::frmQVarInit(1);
}

// Makes a background of the given pixels the running background, with L = log2len.
inline Frame* setBackground(int nrows, int ncols, const std::vector<uint32_t>& px,
                            int log2len = 4) {
    auto f = std::make_unique<Frame>("BG", nrows, ncols);
    std::copy(px.begin(), px.end(), f->data());
    bgfFrame()->setFrame(std::move(f));
    bgfFrame()->setLog2Length(log2len);
    return bgfFrame()->frame();
}

inline Frame makeFrame(int nrows, int ncols, const std::vector<uint32_t>& px) {
    Frame f("F", nrows, ncols);
    std::copy(px.begin(), px.end(), f.data());
    return f;
}

inline std::vector<uint32_t> pixels(const Frame& f) {
    return std::vector<uint32_t>(f.data(), f.data() + f.nEl());
}

class Bgf : public ::testing::Test {
  protected:
    void SetUp() override {
        countingDetector();
        ASSERT_NO_FATAL_FAILURE(usePoolThreads(1));
    }
    void TearDown() override {
        bgfTerm();
        xrayc::thrTerminateGlobalThreadPool();
        xrayc::dbgSetLevel(0);
    }
};

using Mask = xrayc::XCFrame<unsigned char>;

const double kIdent[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kNo6[6] = {0, 0, 0, 0, 0, 0};
const double kNo4[4] = {0, 0, 0, 0};
const double kNo3[3] = {0, 0, 0};

// The beam at (cx, cy), d pixels from the crystal: 2-theta = atan(r / d).
inline Orientation flatDetector(double cx, double cy, double d, int nrows, int ncols,
                                double wave = 0.71073) {
    const double beam[2] = {cx, cy};
    coordSetLinear(true);
    coordSetUnwarpedBeamCenter(float(cx), float(cy));
    coordSetFrameSize(nrows, ncols);
    return Orientation(kIdent, d, wave, wave, wave, 2.0, beam, kNo6, kNo4, kNo3);
}

// A background frame of the given pixels and header items.
inline std::unique_ptr<Frame> bgImage(int nrows, int ncols,
                                      const std::function<uint32_t(int, int)>& px,
                                      const char* dettype = "CCD 56 0.8 0", int format = 100) {
    auto f = std::make_unique<Frame>("BG", nrows, ncols);
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) f->data()[y * ncols + x] = px(y, x);
    f->header().put(xrayc::hdrDETTYPE, std::string(dettype));
    f->header().put(xrayc::hdrFORMAT, format);
    f->header().put(xrayc::hdrNEXP, 1);
    return f;
}

inline void setMosaic(int xm, int ym) {
    zentPoolSetInt("CONFIGURE", "/XMOSAIC", xm, false);
    zentPoolSetInt("CONFIGURE", "/YMOSAIC", ym, false);
}

class BgfNewMask : public Bgf {
  protected:
    void SetUp() override {
        Bgf::SetUp();
        if (!zentPoolFindCmd("CONFIGURE")) zentPoolInit();
        setMosaic(1, 1);
    }
};

inline std::vector<std::string> gLines;
inline std::vector<std::string> gWarns;
inline int keepLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}
inline int keepWarn(int level, bool eow, const std::string& s) {
    gWarns.push_back(std::to_string(level) + (eow ? "!" : " ") + s);
    return 0;
}
inline bool saidLine(const std::string& s) {
    return std::find(gLines.begin(), gLines.end(), s) != gLines.end();
}

template <class T>
void writeFrame(const std::string& name, xrayc::XCFrame<T>* f) {
    xrayc::XCFile file = xrayc::fraOpen(name, "", "wb");
    f->write(file, xrayc::VALLOR, false, true);
    xrayc::fraClose(file);
}

template <class T>
void readFrame(const std::string& name, xrayc::XCFrame<T>* f) {
    xrayc::XCFile file = xrayc::fraOpen(name, "", "rb");
    f->read(file, false);
    xrayc::fraClose(file);
}

inline std::string fileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BgfActive : public BgfNewMask {
  protected:
    static void SetUpTestSuite() {
        sOld = std::filesystem::current_path();
        sDir = std::filesystem::temp_directory_path() / ("bgf_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(sDir);
        std::filesystem::create_directories(sDir);
        std::filesystem::current_path(sDir);
        xrayc::fraLibOpen();
    }
    static void TearDownTestSuite() {
        xrayc::fraLibClose();
        std::filesystem::current_path(sOld);
        std::filesystem::remove_all(sDir);
    }
    void SetUp() override {
        BgfNewMask::SetUp();
        for (const auto& e : std::filesystem::directory_iterator(sDir))
            std::filesystem::remove_all(e.path());
        gLines.clear();
        gWarns.clear();
        bgfInitializeIntegration();
        ori = flatDetector(24, 20, 400, kRows, kCols);
    }
    // The running background: 100 counts, with the header of a run's frames.
    Frame* background(const char* dettype = "CCD 56 0.8 0", int format = 100) {
        bgfFrame()->setFrame(bgImage(
            kRows, kCols, [](int, int) { return 25600u; }, dettype, format));
        return bgfFrame()->frame();
    }
    int run(std::string* amname, float thresh, bool* dyn = nullptr, int median = 0,
            int ishrink = 0) {
        bool d = false;
        std::string err = "?";
        const int rc = bgfActiveMask(kFrame, "", "", amname, ori, 0.0f, thresh, median, ishrink,
                                     dyn ? dyn : &d, &err, keepLine, keepWarn);
        EXPECT_EQ(err, "");
        return rc;
    }
    int inactiveFlags() const {
        const Frame* bg = bgfFrame()->frame();
        int n = 0;
        for (int j = 0; j < bg->nEl(); ++j) n += (bg->data()[j] & 0x80000000u) != 0;
        return n;
    }

    static constexpr int kRows = 40, kCols = 48;
    static constexpr const char* kFrame = "cryst_01_0001.qfrm";
    Orientation ori;
    inline static std::filesystem::path sOld, sDir;
};

}  // namespace bgftest
