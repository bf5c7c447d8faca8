// Test helpers of the reflection-file module's tests: the bytes of a file, the RF code of an
// error, a record with every member a form can carry, random records and the long line the C
// library prints for them, the column widths of the text forms, small records with keys, and
// the fixtures: a fresh working directory with open, write and read helpers (RfFileTest), and
// with the point groups set up (RfGroupTest).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"
#include "xrayc/err_lib.h"

namespace rfftest {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// The RF code of what f throws (0 when it throws nothing); the facility must be RF's.
inline int rfCode(const std::function<void()>& f, std::string* what = nullptr) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get() >> 16, 2003) << e.what();
        EXPECT_EQ(e.getFacility(), "RF");
        if (what) *what = e.what();
        return e.get() & 0xffff;
    }
    return 0;
}

// Every member a file form can carry set to a value its columns hold exactly; satellite indices
// only where asked, since only the modulated form holds them.
inline RfReflection fullRecord(bool satellite = false) {
    RfReflection r;
    r.iHKLs = satellite ? HKLs(3, -4, 5, 1, -1, 2) : HKLs(3, -4, 5, 0, 0, 0);
    r.fI = 1234.5f;
    r.fSigma = 12.5f;
    r.iBatNo = 7;
    const float ci[3] = {0.12345f, -0.54321f, 0.8f}, cd[3] = {-0.1f, -0.99999f, 0.33333f};
    for (int i = 0; i < 3; ++i) {
        r.cosI[i] = ci[i];
        r.cosD[i] = cd[i];
    }
    for (int f : {3, 14, 4, 0}) r.status.set(f);  // 0x89 in text, 0x1089 in binary
    const float xo[3] = {100.25f, 200.5f, 3.75f}, xp[3] = {101.5f, -199.25f, 3.5f};
    for (int i = 0; i < 3; ++i) {
        r.xyzObs[i] = xo[i];
        r.xyzPred[i] = xp[i];
    }
    r.fCorLPAF = 1.234f;
    r.fCorrel = 0.95f;
    r.fAccumTime = 2.5f;
    r.fSwing = -10.25f;
    r.fRot = 45.5f;
    r.iAxis = 3;
    r.iSTL = 4321;
    r.iPkSum = 99999;
    r.iBgSum = -55;
    r.fRotRel = 0.5f;
    r.iCryst = 2;
    r.fPkFrac = 0.875f;
    r.iKey = 123456789;
    r.iMult = -4;
    r.fCorLorentz = 1.5f;
    r.fXYGeo = CoordXYGeo(12.5f, -7.25f);
    r.fChi = 54.736f;
    r.fOtherAngle = -30.125f;
    r.iComponentNum = 2;
    return r;
}

class RfFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("rf_file_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }

    static RfFile* open(const std::string& name, const std::string& mode, bool force = false) {
        int ier = 99;
        RfFile* fp = rfOpen(name, "", mode, &ier, force);
        EXPECT_NE(fp, nullptr) << name;
        EXPECT_EQ(ier, 0);
        return fp;
    }
    // Writes the records with one component sign and returns the file's bytes.
    static std::string write(const std::string& name, const std::vector<RfReflection>& recs,
                             int sign = 0, bool force = false) {
        RfFile* fp = open(name, "w", force);
        for (const RfReflection& r : recs) rfWrite(fp, r, sign);
        EXPECT_EQ(rfClose(fp), 0);
        return slurp(name);
    }
    // Every record of the file.
    static std::vector<RfReflection> readAll(const std::string& name, int* lines = nullptr,
                                             int* refls = nullptr) {
        RfFile* fp = open(name, "r");
        std::vector<RfReflection> v;
        RfReflection r;
        int rc;
        while ((rc = rfReadLine(fp, &r)) == 0) v.push_back(r);
        EXPECT_EQ(rc, -1);
        if (lines) *lines = fp->m_lineno;
        if (refls) *refls = fp->m_nrefls;
        rfClose(fp);
        return v;
    }
    // The one record of a file holding text.
    static RfReflection readText(const std::string& name, const std::string& text) {
        spit(name, text);
        const std::vector<RfReflection> v = readAll(name);
        EXPECT_EQ(v.size(), 1u) << text;
        return v.empty() ? RfReflection() : v[0];
    }

    inline static fs::path sDir, sOld;
};

// The long line as the C library's formatted print makes it, for I and sigma off the
// fixed-width formatter's path.
inline std::string printedLongLine(const RfReflection& r) {
    char b[600];
    int n = std::snprintf(b, sizeof b, "%4d%4d%4d", r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l());
    const double hi = std::max(std::fabs(r.fI), std::fabs(r.fSigma));
    const char* is = hi < 10       ? "%8.5f%8.4f"
                     : hi < 1000   ? "%8.3f%8.3f"
                     : hi < 100000 ? "%8.1f%8.1f"
                                   : "%7.0f.%7.0f.";
    n += std::snprintf(b + n, sizeof b - n, is, r.fI, r.fSigma);
    std::snprintf(b + n, sizeof b - n,
                  "%4d%8.5f%8.5f%8.5f%8.5f%8.5f%8.5f %2x%7.2f%7.2f%8.2f%7.2f%7.2f%8.2f%6.3f%5.2f%"
                  "7.2f%7.2f%7.2f%2d%5d%9d%7d%7.2f%4d%6.3f%11d%3d%6.3f%8.2f%8.2f%8.3f%8.3f%4d\n",
                  r.iBatNo, r.cosI[0], r.cosD[0], r.cosI[1], r.cosD[1], r.cosI[2], r.cosD[2],
                  r.status.bitmask() & 0xff, r.xyzObs[0], r.xyzObs[1], r.xyzObs[2], r.xyzPred[0],
                  r.xyzPred[1], r.xyzPred[2], r.fCorLPAF, r.fCorrel, r.fAccumTime, r.fSwing, r.fRot,
                  r.iAxis, r.iSTL, r.iPkSum, r.iBgSum, r.fRotRel, r.iCryst, r.fPkFrac, r.iKey,
                  r.iMult, r.fCorLorentz, r.fXYGeo.m_x, r.fXYGeo.m_y, r.fChi, r.fOtherAngle,
                  r.iComponentNum);
    return b;
}

// Records whose every member fits its long-form columns: any float, exact ties of the printed
// precisions, negative zeros.
inline std::vector<RfReflection> randomRecords(int count, unsigned seed) {
    std::mt19937 gen(seed);
    // reals of either kind: any float, or an exact tie of the printed precision
    auto real = [&](double lim) {
        std::uniform_real_distribution<double> u(-lim, lim);
        const float v = static_cast<float>(u(gen));
        if (gen() % 3 == 0) return std::round(v * 8.0f) / 8.0f + (gen() % 2 ? 0.0f : -0.0f);
        return gen() % 7 == 0 ? -0.0f : v;
    };
    auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    std::vector<RfReflection> recs;
    for (int k = 0; k < count; ++k) {
        RfReflection r;
        r.iHKLs = HKLs(integer(-999, 9999), integer(-999, 9999), integer(-999, 9999), 0, 0, 0);
        const double scale[] = {9.0, 999.0, 99999.0, 998000.0};
        r.fI = std::max(real(scale[k % 4]), 0.125f) * (k % 5 == 0 ? -1.0f : 1.0f);
        r.fSigma = std::max(std::fabs(real(std::fabs(r.fI))), 0.125f);
        r.iBatNo = integer(-999, 9999);
        for (int i = 0; i < 3; ++i) {
            r.cosI[i] = real(1.0);
            r.cosD[i] = real(1.0);
            r.xyzObs[i] = real(999.0);
            r.xyzPred[i] = real(999.0);
        }
        r.status.bitmask(integer(0, 0x7fff));
        r.fCorLPAF = real(9.0);
        r.fCorrel = real(9.0);
        r.fAccumTime = real(999.0);
        r.fSwing = real(999.0);
        r.fRot = real(999.0);
        r.iAxis = integer(-9, 99);
        r.iSTL = integer(-9999, 99999);
        r.iPkSum = integer(-99999999, 999999999);
        r.iBgSum = integer(-999999, 9999999);
        r.fRotRel = real(999.0);
        r.iCryst = integer(-999, 9999);
        r.fPkFrac = real(9.0);
        r.iKey = integer(INT_MIN, INT_MAX);
        r.iMult = integer(-99, 999);
        r.fCorLorentz = real(9.0);
        r.fXYGeo = CoordXYGeo(real(9999.0), real(9999.0));
        r.fChi = real(999.0);
        r.fOtherAngle = real(999.0);
        r.iComponentNum = integer(-999, 9999);
        recs.push_back(r);
    }
    return recs;
}

// The column widths of a text form: the long layout, with three more indices in front for the
// modulated form, cut after nitems items.
inline std::vector<int> formWidths(int nidx, int nitems) {
    const int kLong[] = {4, 4, 4, 8, 8, 4, 8, 8, 8, 8, 8, 8,  3, 7, 7, 8, 7, 7, 8, 6,
                         5, 7, 7, 7, 2, 5, 9, 7, 7, 4, 6, 11, 3, 6, 8, 8, 8, 8, 4};
    std::vector<int> w(static_cast<size_t>(nidx - 3), 4);
    w.insert(w.end(), std::begin(kLong), std::end(kLong));
    w.resize(static_cast<size_t>(nitems));
    return w;
}

// The line (line feed included) with item k (1-based) holding text, right-justified.
inline std::string withItem(const std::string& line, const std::vector<int>& widths, int k,
                            const std::string& text) {
    size_t at = 0;
    for (int i = 0; i < k - 1; ++i) at += static_cast<size_t>(widths[static_cast<size_t>(i)]);
    const size_t w = static_cast<size_t>(widths[static_cast<size_t>(k - 1)]);
    std::string t = line;
    t.replace(at, w, std::string(w - std::min(w, text.size()), ' ') + text);
    return t;
}

// A record of one component with a key, status flag 3 (status bit 0x1) when asked, and
// distinct indices so that records can be told apart.
inline RfReflection rec(int comp, int key = 7, bool flagged = false, int h = 1) {
    RfReflection r = fullRecord();
    r.iComponentNum = comp;
    r.iKey = key;
    r.iHKLs = HKLs(h, 2, 3, 0, 0, 0);
    r.status.clear();
    if (flagged) r.status.set(3);
    return r;
}

// The packed key of an index set, ((h + 511) << 20) + ((k + 511) << 10) + (l + 511).
inline int packed(int h, int k, int l) {
    return ((h + 511) << 20) + ((k + 511) << 10) + (l + 511);
}

class RfGroupTest : public RfFileTest {
  protected:
    static void SetUpTestSuite() {
        RfFileTest::SetUpTestSuite();
        if (symmPg().empty()) symmInit();
    }
};

}  // namespace rfftest
