// Test helpers of the frame library's tests: errors and their codes, little-endian bytes, the
// reading and writing of a frame file, random frames, and the fixture of a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/xrayc/err_catch.h"
#include "xrayc/err_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/img_lib.h"

using testutil::caught;

namespace fratest {

namespace fs = std::filesystem;
using xrayc::XCFile;
using xrayc::XCFrame;
using xrayc::XCHdr;
using OvEntry = xrayc::XCFrameBase::ovflow_entry_tag;

inline int fraCode(int n) {
    return (1103 << 16) | n;
}

inline int errCode(const std::function<void()>& f) {
    return caught(f).get();
}

inline std::string le16(uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
inline std::string pad16(std::string s) {
    if (!s.empty()) s.resize((s.size() + 15) / 16 * 16, '\0');
    return s;
}

// The 7680 header bytes of a native file.
inline std::string headerBytes(const XCHdr& h) {
    return std::string(h.data(), 7680);
}

inline std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
template <class T>
void readInto(const std::string& p, XCFrame<T>* fr) {
    XCFile f = xrayc::fraOpen(p, "", "rb");
    fr->read(f, false);
    xrayc::fraClose(f);
}
template <class T>
void writeTo(const std::string& p, XCFrame<T>* fr, xrayc::FrameFormat fmt, bool bNoCompress = false,
             bool bNondestructive = true,
             const std::vector<xrayc::XCFrameMarkTableValue>* table = nullptr) {
    XCFile f = xrayc::fraOpen(p, "", "wb");
    fr->write(f, fmt, bNoCompress, bNondestructive, table);
    xrayc::fraClose(f);
}

template <class T>
std::vector<uint32_t> values(const XCFrame<T>& f) {
    std::vector<uint32_t> v(static_cast<size_t>(f.nEl()));
    for (int k = 0; k < f.nEl(); ++k) v[static_cast<size_t>(k)] = f.val(k);
    return v;
}

// Random stored values up to maxStored; narrow frames get up to nOver table entries. Returns
// the entry count.
template <class T>
int fillRandom(XCFrame<T>& f, uint32_t maxStored, int nOver, std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> d(0, maxStored);
    for (int k = 0; k < f.nEl(); ++k) f.az(k) = static_cast<T>(d(rng));
    int n = 0;
    if constexpr (sizeof(T) < 4) {
        for (int k = 5; k < f.nEl() && n < nOver; k += 37, ++n) {
            f.az(k) = static_cast<T>(XCFrame<T>::kMarker);
            f.ovtable()[n] = OvEntry{XCFrame<T>::kMarker + 1 + 1000 * n, k, 0, 0};
        }
    }
    f.header().put(xrayc::hdrNOVERFLOWS, n);
    return n;
}

// Each test program's frame files go to a fresh temporary directory, removed at its end.
class FrameFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/fra_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        xrayc::fraLibOpen();
    }
    static void TearDownTestSuite() {
        xrayc::fraLibClose();
        fs::remove_all(sDir);
    }
    static std::string path(const std::string& name) { return sDir + "/" + name; }
    static std::string put(const std::string& name, const std::string& bytes) {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    inline static std::string sDir;
};

}  // namespace fratest
