// Test helpers: what a call raises through the library's error family.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "xrayc/err_lib.h"

namespace testutil {

// The code of the error fn raises (its text in *msg), or 0 when it raises none.
inline int errCode(const std::function<void()>& fn, std::string* msg = nullptr) {
    try {
        fn();
    } catch (const xrayc::XCErr& e) {
        if (msg) *msg = e.what();
        return e.get();
    }
    return 0;
}

// Runs f, which must raise an error; returns it.
inline xrayc::XCErr caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return xrayc::XCErr();
}

}  // namespace testutil
