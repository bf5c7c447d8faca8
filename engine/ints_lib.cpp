#include "engine/ints_lib.h"

#include <algorithm>
#include <cmath>

#include "geometry/physchar.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/hdr_lib.h"

namespace {

double mdDVolDSTL2 = 0.0;
double mdVolScale0 = 1.0;
double mAlpha12Ratio = 2.0;

}  // namespace

void intsSetBoxFactor(const double& dvol, const double& dscale) {
    mdDVolDSTL2 = dvol;
    mdVolScale0 = dscale;
}

double intsGetBoxFactor(const double& dstl2) {
    double s = mdVolScale0;
    if (std::fabs(mdDVolDSTL2) >= 1e-6) {
        s = mdVolScale0 * std::exp(mdDVolDSTL2 * dstl2);
    } else if (std::fabs(s - 1.0) < 1e-6) {
        return 1.0;
    }
    // a volume scale that is not positive has no real cube root: it takes the smallest box
    const double f = s > 0 ? std::pow(s, 0.333333333333333) : 0.0;
    return std::clamp(f, 0.2, 5.0);
}

void intsSetAlpha1Dist(const double& a12ratio) {
    mAlpha12Ratio = a12ratio > 0 ? a12ratio : 2.0;
}

double intsGetAlpha1Dist() {
    return -1.0 / (mAlpha12Ratio + 1.0);
}

double intsHalfWidth(const float* line, int n, const double& thresh) {
    if (n < 1) return n;
    const double a = line[0];
    const double b = thresh * a;
    if (b <= 0 || a <= b) return n;
    for (int j = 1; j < n; ++j) {
        if (line[j] < b) return (j - 1) + (b - line[j - 1]) / (line[j] - line[j - 1]);
    }
    const double last = line[n - 1];
    if (last >= a) return n - 0.5;
    return (n - 0.5) * std::sqrt(std::log(a / b) / std::log(a / last));
}

namespace {

// Reads up to n values of an item; false when the item cannot be read.
template <class T>
bool readItem(const xrayc::XCHdr& h, xrayc::hdrItemNum item, T* v, int n) {
    try {
        return h.get(item, v, n) > 0;
    } catch (const xrayc::XCErr&) {
        return false;
    }
}

// Coincidence correction off for the whole process when ZENT$NOCOIN is non-zero; read once.
bool coincidenceSuppressed() {
    static const bool off = [] {
        int v = 0;
        return xrayc::envGetAsInt("ZENT$NOCOIN", &v) == 0 && v != 0;
    }();
    return off;
}

}  // namespace

void intsGetFrameInfo(xrayc::XCFrame<unsigned int>* p, float* time, float* reqtime,
                      SangAngles* sangs, float* width, float* reqwidth, int* nrows, int* ncols,
                      int* moncounts, float* rescan, float* adbias, float* coincidence,
                      float* linear) {
    const xrayc::XCHdr& h = p->header();
    *time = h.getf(xrayc::hdrCUMULATIVE);
    const float req = h.getf(xrayc::hdrELAPSED_REQ);
    *reqtime = req > 0.0f ? std::round(*time / req) * req : *time;

    float ang[4] = {0, 0, 0, 0};
    h.get(xrayc::hdrANGLES, ang, 4);
    const int axis = std::clamp(h.geti(xrayc::hdrAXIS), 2, 3);
    sangs->m_2theta = ang[0];
    sangs->m_omega = ang[1];
    sangs->m_phi = ang[2];
    sangs->m_chi = ang[3];
    sangs->m_bphiscan = axis == 3;
    for (int k = 0; k < 4; ++k) sangs->m_angs[k] = ang[k];

    *width = h.getf(xrayc::hdrINCREMENT);
    const float range = h.getf(xrayc::hdrRANGE);
    *reqwidth = *width >= 0.0f ? range : -range;
    *nrows = h.geti(xrayc::hdrNROWS);
    *ncols = h.geti(xrayc::hdrNCOLUMNS);

    int counts[2] = {0, 0};
    *moncounts = readItem(h, xrayc::hdrNCOUNTS2, counts, 2) ? counts[1] : 0;
    if (rescan) {
        float a[5] = {0, 0, 0, 0, 0};
        const bool ok = readItem(h, xrayc::hdrAUTORNGE, a, 5);
        *rescan = ok && a[2] >= 1.0f && a[2] <= 1000.0f ? a[2] : 1.0f;
    }
    if (adbias) {
        int n5[5] = {0, 0, 0, 0, 0};
        if (readItem(h, xrayc::hdrNEXP5, n5, 5)) {
            *adbias = static_cast<float>(n5[1]);
            if (n5[1] > 5000) *adbias *= 0.01f;
        } else {
            *adbias = 0.0f;
        }
    }

    *coincidence = 1.0f;
    // the type from the header's text, on default characteristics; unreadable: type 0
    PhysChar det(xrayc::FRM_TRELMCCD);
    det.setUpMosaic(1, 1, 512, 512, nullptr, nullptr);
    det.m_fLinearScale = 1.0f;
    try {
        det.parseDetectorType(h.gets(xrayc::hdrDETTYPE));
    } catch (const xrayc::XCErr&) {
        det.m_eDetType = xrayc::FRM_MULTIWIRE;
    }
    if (det.getDetType() == xrayc::FRM_MIRAL && !coincidenceSuppressed()) {
        int nontime = 0, nlate = 0;
        if (readItem(h, xrayc::hdrNONTIME, &nontime, 1) &&
            readItem(h, xrayc::hdrNLATE, &nlate, 1) && nontime >= 1)
            *coincidence = 1.0f + static_cast<float>(nlate) / static_cast<float>(nontime);
    }

    float lin[2] = {1.0f, 0.0f};
    *linear = readItem(h, xrayc::hdrLINEAR, lin, 2) ? lin[0] : 1.0f;
}
