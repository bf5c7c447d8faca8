// The module's state (the classifier's centre and radius) is RegState s_reg, made by regInit.
#include "geometry/reg_lib.h"

#include <cmath>

#include "xrayc/mth_err.h"

namespace {

// The module's state: the classifier's centre and radius, made by regInit.
struct RegState {
    // These values apply until regInit is called, so regRegion and regCenter also work without it.
    float RegXc = 256.0f;
    float RegYc = 256.0f;
    float RegRMax = 280.0f;
};
RegState s_reg;

constexpr int NRegions = 9;
constexpr float R1 = 0.75f;         // distance of the outer centres, normalised
constexpr float R0SQ = 0.1111111f;  // squared radius of the central disc (1/3)^2
constexpr double DegToRad = 0.017453292519943295;

struct Centres {
    xrayc::XCVector<float> xcenter{NRegions, 0};
    xrayc::XCVector<float> ycenter{NRegions, 0};
    Centres() {
        xcenter.az(0) = ycenter.az(0) = 0.0f;
        // region 1 along +x, counting counter-clockwise with y up
        for (int j = 1; j < NRegions; ++j) {
            const double a = (j - 1) * 45.0 * DegToRad;
            // Region 2, at 45 degrees, gets 0.75 * 0.7071 = 0.530 for both coordinates; region 3
            // lies straight up.
            xcenter.az(j) = R1 * static_cast<float>(std::cos(a));
            ycenter.az(j) = R1 * static_cast<float>(std::sin(a));
        }
    }
};

const Centres& centres() {
    static const Centres c;
    return c;
}

}  // namespace

int regInit(float rmax, float xc, float yc) {
    // The braces fill RegState in field order, centre before radius, unlike the parameters. The
    // radius must not be zero, as regRegion divides by it.
    s_reg = RegState{xc, yc, rmax};
    return NRegions;
}

float regRMax() {
    return s_reg.RegRMax;
}

int regNRegions() {
    return NRegions;
}

int regClassifier(float dx, float dy, int* nearest, xrayc::XCVector<float>* in_d2,
                  const xrayc::XCVector<float>** xc, const xrayc::XCVector<float>** yc,
                  bool bMaxRegions) {
    // Returns before any output is written, so the caller's pointers keep their old contents.
    if (bMaxRegions) return NRegions;
    const Centres& c = centres();
    float scratch[NRegions];
    float* d2 = scratch;
    if (in_d2 != nullptr) {
        if (in_d2->nEl() < NRegions) throw xrayc::MthErrConform(__LINE__);
        d2 = in_d2->data();
    }
    const float r2 = dx * dx + dy * dy;
    d2[0] = r2;
    // A point exactly on the edge of the disc still belongs to region 0.
    const bool outside = r2 > R0SQ;
    float best = 1e30f;
    int candidate = 1;
    for (int j = 1; j < NRegions; ++j) {
        const float ex = dx - c.xcenter.az(j), ey = dy - c.ycenter.az(j);
        d2[j] = ex * ex + ey * ey;
        // The strict comparison gives a tie between two outer centres to the lower number.
        if (d2[j] < best) {
            best = d2[j];
            candidate = j;
        }
    }
    // an outer centre wins a tie with the central one
    if (nearest != nullptr) *nearest = best <= d2[0] ? candidate : 0;
    if (xc != nullptr) *xc = &c.xcenter;
    if (yc != nullptr) *yc = &c.ycenter;
    return outside ? candidate : 0;
}

int regRegion(float x, float y, int* nearest, xrayc::XCVector<float>* d2) {
    const double inv = 1.0 / s_reg.RegRMax;
    const float dx = static_cast<float>(inv * (x - s_reg.RegXc));
    // Pixel rows count downwards while the regions have y up, hence the reversed difference;
    // regCenter reverses it back.
    const float dy = static_cast<float>(inv * (s_reg.RegYc - y));
    const int region = regClassifier(dx, dy, nearest, d2, nullptr, nullptr, false);
    if (d2 != nullptr) {
        // Turns normalised squares into squared pixels. With the default state, (396, 256) gives
        // 0.0625 * 78400 = 4900 for region 1, whose centre is 70 pixels away.
        const float scale = s_reg.RegRMax * s_reg.RegRMax;
        float* d = d2->data();
        for (int j = 0; j < NRegions; ++j) d[j] *= scale;
    }
    return region;
}

void regCenter(int i, float* xc, float* yc) {
    // Out-of-range numbers are clamped: -1 gives the centre of region 0 and 12 that of region 8.
    i = i < 0 ? 0 : (i > NRegions - 1 ? NRegions - 1 : i);
    const xrayc::XCVector<float>* cx = nullptr;
    const xrayc::XCVector<float>* cy = nullptr;
    // Called just to fetch the centre tables, so the point is arbitrary. The last argument must
    // stay false, or cx and cy would remain null.
    regClassifier(0.0f, 0.0f, nullptr, nullptr, &cx, &cy, false);
    *xc = s_reg.RegRMax * cx->az(i) + s_reg.RegXc;
    *yc = s_reg.RegYc - cy->az(i) * s_reg.RegRMax;
}
