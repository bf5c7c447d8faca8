/*
 * Finds how squarely the cell window faces the beam and a spot's ray. init stores the window
 * normal in crystal axes; diamComputeAngle turns it to a frame's setting and takes dot products.
 * Until init has run the normal is zero, so both cosines come out 0.
 */
#include "geometry/diam_lib.h"

#include <cmath>

#include "geometry/geo_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"

namespace {

struct alignas(64) InitRec {
    double uData[9] = {};
    xrayc::DMatrix u{uData, 3, 3, 0, 0};
};
constinit xrayc::XCPerThread<InitRec> initRecs;

// The vectors and matrix are views over the arrays beside them, so a result written through D is
// read back from DData.
struct alignas(64) PerThreadStruct {
    double uData[9] = {};
    double DData[3] = {};
    double rData[3] = {};
    xrayc::DMatrix u{uData, 3, 3, 0, 0};
    xrayc::DVector D{DData, 3, 0};
    xrayc::DVector r{rData, 3, 0};
    SangAngles sangs{0, 0, 0, 0, false, {0, 0, 0, 0}};
    SangAngles szeros{0, 0, 0, 0, false, {0, 0, 0, 0}};
};
constinit xrayc::XCPerThread<PerThreadStruct> angleRecs;

// An absolute cosine held to 0..1; not-a-number counts as 0.
double boundedCos(double c) {
    c = std::fabs(c);
    // A NaN compares false with 1 and would otherwise pass through the clamp below.
    if (std::isnan(c)) return 0;
    return c > 1 ? 1 : c;
}

}  // namespace

DiamParam::DiamParam() : m_D(3, 0), m_dWindowAngle(0) {
    m_D = 0.0;
}

void DiamParam::init(double phid, const SangAngles& zeros, double wangle) {
    static const xrayc::DVector x(3, 0, 1.0, 0.0, 0.0);  // the beam
    InitRec& w = initRecs.mine();
    const SangAngles a{
        0 - zeros.m_2theta, 0 - zeros.m_omega, phid - zeros.m_phi, 0 - zeros.m_chi, false,
        {0, 0, 0, 0}};
    sangUBuild(a, &w.u, false);
    // The transpose undoes the rotation, so at this same setting diamComputeAngle gets the beam
    // direction back and an incident cosine of 1.
    xrayc::mthTransposedMatxVec(w.u, x, &m_D);
    m_dWindowAngle = wangle;
}

double diamComputeAngle(const DiamParam& dp, CoordXYRaw xy, const SangAngles& sangs_in,
                        const Orientation& ori, double* incidentCosine) {
    PerThreadStruct& w = angleRecs.mine();
    const double* z = ori.czeros();
    w.sangs = sangs_in;
    w.szeros = SangAngles{z[0], z[1], z[2], z[3], w.sangs.m_bphiscan, {0, 0, 0, 0}};
    w.sangs.m_2theta -= w.szeros.m_2theta;
    w.sangs.m_omega -= w.szeros.m_omega;
    w.sangs.m_phi -= w.szeros.m_phi;
    w.sangs.m_chi -= w.szeros.m_chi;
    sangUBuild(w.sangs, &w.u, false);
    xrayc::mthMatxVec(w.u, dp.m_D,
                      &w.D);  // the normal in the laboratory at this setting
    // The beam is (1, 0, 0), so the first component is the whole dot product: a normal of (-0.6,
    // 0.8, 0) gives 0.6.
    if (incidentCosine != nullptr) *incidentCosine = boundedCos(w.DData[0]);
    const CoordXYGeo geo(xy);
    // geoXYToR takes no zeros, so the swing must already have its own removed.
    geoXYToR(geo, ori.dpix(), ori.cdetpar(), ori.cxtltrans(), w.sangs.m_2theta, &w.r, nullptr,
             nullptr);
    return boundedCos(w.rData[0] * w.DData[0] + w.rData[1] * w.DData[1] + w.rData[2] * w.DData[2]);
}
