// Small builders shared by the numerical library's tests.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "xrayc/err_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

namespace numtest {

// An m-by-n matrix (origins 0) from its values listed row by row.
inline xrayc::DMatrix fromRows(int m, int n, std::initializer_list<double> rows) {
    xrayc::DMatrix a(m, n, 0, 0);
    auto it = rows.begin();
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) a.az(i, j) = *it++;
    return a;
}

inline xrayc::DVector vec(std::initializer_list<double> v) {
    xrayc::DVector r(static_cast<int>(v.size()), 0);
    int k = 0;
    for (double x : v) r.az(k++) = x;
    return r;
}

// The what() text of the error f throws, or "" when it throws none.
inline std::string thrownWhat(const std::function<void()>& f) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        return e.what();
    }
    return "";
}

}  // namespace numtest
