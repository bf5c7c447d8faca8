// Test helpers for the modules that read and write whole reflection files: records, files of
// records, the listing lines a call gives, and the error code it throws.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "reflections/rf_lib.h"
#include "xrayc/err_lib.h"

namespace rft {

// A single reflection with the values a filter looks at; everything else fits every form.
inline RfReflection rec(int h, int k, int l, float i, float sigma, int comp = 1) {
    RfReflection r;
    r.iHKLs = HKLs(h, k, l, 0, 0, 0);
    r.fI = i;
    r.fSigma = sigma;
    r.iBatNo = 1;
    r.fCorLPAF = 1.5f;
    r.fCorrel = 0.9f;
    r.iSTL = 3000;
    r.iComponentNum = comp;
    return r;
}

// Writes the records as they are (component numbers unchanged).
inline void writeFile(const std::string& name, const std::vector<RfReflection>& recs,
                      bool shortForm = false) {
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "w", &ier, shortForm);
    ASSERT_NE(fp, nullptr) << name;
    for (const RfReflection& r : recs) rfWrite(fp, r, 0);
    ASSERT_EQ(rfClose(fp), 0);
}

inline std::vector<RfReflection> readFile(const std::string& name) {
    std::vector<RfReflection> v;
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier);
    EXPECT_NE(fp, nullptr) << name;
    if (fp == nullptr) return v;
    RfReflection r;
    int rc;
    while ((rc = rfReadLine(fp, &r)) == 0) v.push_back(r);
    EXPECT_EQ(rc, -1);
    rfClose(fp);
    return v;
}

inline std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The listing of the last call: lines, and warning lines as "<severity><0|1 end>:text".
struct Listing {
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<std::string>& warnings() {
        static std::vector<std::string> v;
        return v;
    }
    static void clear() {
        lines().clear();
        warnings().clear();
    }
    static int putLine(const std::string& s) {
        lines().push_back(s);
        return 0;
    }
    static int putWarn(int level, bool eow, const std::string& s) {
        warnings().push_back(std::to_string(level) + (eow ? "1:" : "0:") + s);
        return 0;
    }
    static bool has(const std::string& line) {
        for (const std::string& s : lines())
            if (s == line) return true;
        return false;
    }
};

// The status of what f throws: facility number << 16 | code; 0 when nothing is thrown.
inline int thrown(const std::function<void()>& f, std::string* what = nullptr) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        if (what) *what = e.what();
        return e.get();
    }
    return 0;
}

}  // namespace rft
