// Goniometer rotations; the module's state (the tilt tau) is SangState s_sang below.
#include "geometry/sang_lib.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "geometry/sang_trig.h"
#include "xrayc/mth_lib.h"
#include "xrayc/perthread.h"

namespace {

// The module's state: the tilt tau, written only by sangSetTau.
struct SangState {
    double tau = 0.0;
};
SangState s_sang;

using sangtrig::refresh;
using sangtrig::refreshKeep;
using sangtrig::TrigBefore;

constexpr double DegToRad = 0.017453292519943295;
constexpr double RadToDeg = 57.29577951308232;
constexpr double TauEps = 2.220446049250313e-16;  // 2^-52: a smaller tilt is no tilt

// Sines and cosines of the last angles this thread converted; an angle is recomputed only
// when it changes, which within a run is mostly the scan angle alone.
struct alignas(64) UBuildRec {
    double omega = 0, phi = 0, chi = 0, tau = 0;
    double co = 1, so = 0, cp = 1, sp = 0, cc = 1, sc = 0, ct = 1, st = 0;
    TrigBefore chiBefore;
};

struct alignas(64) UBreakRec {
    double tiltData[9];
    double mData[9];
    xrayc::DMatrix tilt{tiltData, 3, 3, 0, 0};
    xrayc::DMatrix m{mData, 3, 3, 0, 0};
};

struct alignas(64) AxisRec {
    double rotData[9];
    xrayc::DMatrix rot{rotData, 3, 3, 0, 0};
    SangAngles zero{0, 0, 0, 0, false, {0, 0, 0, 0}};
};

struct alignas(64) SBuildRec {
    double tau = 0;
    double ttheta = -1.0e10;  // matches no setting: the first call always builds
    double sData[9] = {};
    xrayc::DMatrix s{sData, 3, 3, 0, 0};
};

constinit xrayc::XCPerThread<UBuildRec> uBuildRecs;
constinit xrayc::XCPerThread<UBreakRec> uBreakRecs;
constinit xrayc::XCPerThread<AxisRec> axisRecs;
constinit xrayc::XCPerThread<SBuildRec> sBuildRecs;

void require3x3(const xrayc::XCMatrix<double>& m, int line) {
    if (m.nrows() != 3 || m.ncolumns() != 3 || m.data() == nullptr)
        throw xrayc::MthErrConform(line);
}

}  // namespace

double sangGetTau() {
    return s_sang.tau;
}

void sangSetTau(double tau) {
    s_sang.tau = tau;
}

void sangUBuild(const SangAngles& angles, xrayc::XCMatrix<double>* u, bool bForceZeroTau) {
    require3x3(*u, __LINE__);
    sangUBuild(angles, u->data(), bForceZeroTau);
}

void sangUBuild(const SangAngles& angles, double* m, bool bForceZeroTau) {
    UBuildRec& c = uBuildRecs.mine();
    refresh(angles.m_omega, &c.omega, &c.co, &c.so);
    refresh(angles.m_phi, &c.phi, &c.cp, &c.sp);
    refreshKeep(angles.m_chi, &c.chi, &c.cc, &c.sc, &c.chiBefore);
    const double co = c.co, so = c.so, cp = c.cp, sp = c.sp, cc = c.cc, sc = c.sc;

    // U = Rz(omega) Rx(-chi) Rz(-phi), row by row
    double r0[3] = {cp * co + cc * sp * so, sp * co - cc * cp * so, -so * sc};
    const double r1[3] = {cp * so - cc * sp * co, sp * so + cc * cp * co, sc * co};
    double r2[3] = {sp * sc, -cp * sc, cc};

    const double tau = s_sang.tau;
    if (!bForceZeroTau && std::fabs(tau) > TauEps) {
        refresh(tau, &c.tau, &c.ct, &c.st);
        for (int j = 0; j < 3; ++j) {
            const double a = r0[j], b = r2[j];
            r0[j] = c.ct * a + c.st * b;
            r2[j] = c.ct * b - c.st * a;
        }
    }
    for (std::size_t j = 0; j < 3; ++j) {  // column by column
        m[3 * j] = r0[j];
        m[3 * j + 1] = r1[j];
        m[3 * j + 2] = r2[j];
    }
}

void sangUBreak(const xrayc::XCMatrix<double>& u, SangAngles* a, double in_tau) {
    require3x3(u, __LINE__);
    UBreakRec& w = uBreakRecs.mine();
    const xrayc::DMatrix* m = &u;
    if (std::fabs(in_tau) > TauEps) {
        const double c = std::cos(in_tau * DegToRad), s = std::sin(in_tau * DegToRad);
        // Ry(-in_tau)
        w.tilt.az(0, 0) = c, w.tilt.az(0, 1) = 0, w.tilt.az(0, 2) = -s;
        w.tilt.az(1, 0) = 0, w.tilt.az(1, 1) = 1, w.tilt.az(1, 2) = 0;
        w.tilt.az(2, 0) = s, w.tilt.az(2, 1) = 0, w.tilt.az(2, 2) = c;
        xrayc::mthMatxMat(w.tilt, u, &w.m);
        m = &w.m;
    }
    const xrayc::DMatrix& M = *m;
    const double s = std::sqrt(M.az(0, 2) * M.az(0, 2) + M.az(1, 2) * M.az(1, 2));
    if (s >= 1e-5) {
        a->m_omega = std::atan2(-M.az(0, 2), M.az(1, 2)) * RadToDeg;
        a->m_phi = std::atan2(M.az(2, 0), -M.az(2, 1)) * RadToDeg;
        a->m_chi = std::atan2(s, M.az(2, 2)) * RadToDeg;
    } else {
        // chi at 0 or 180: omega and phi turn about one axis, so all of it goes to phi
        a->m_omega = 0;
        a->m_phi = std::atan2(M.az(0, 1), M.az(0, 0)) * RadToDeg;
        a->m_chi = std::atan2(0.0, M.az(2, 2)) * RadToDeg;
    }
}

void sangComputeRotationAxis(const SangAngles& angles, xrayc::XCVector<double>* x) {
    static const xrayc::DVector zAxis(3, 0, 0.0, 0.0, 1.0);
    AxisRec& w = axisRecs.mine();
    // the omega axis does not depend on the setting; the phi axis on omega and chi
    sangUBuild(angles.m_bphiscan ? angles : w.zero, &w.rot, false);
    xrayc::mthMatxVec(w.rot, zAxis, x);
}

namespace {

bool sameSwing(const SBuildRec& w, const SangAngles& angles) {
    return s_sang.tau == w.tau && angles.m_2theta == w.ttheta;
}

void buildSwing(SBuildRec& w, const SangAngles& angles) {
    const double tau = s_sang.tau;
    const double c2 = std::cos(angles.m_2theta * DegToRad),
                 s2 = std::sin(angles.m_2theta * DegToRad);
    const double ct = std::cos(tau * DegToRad), st = std::sin(tau * DegToRad);
    // S = Ry(tau) Rz(2-theta), column by column
    const double v[9] = {ct * c2, s2, -st * c2, -ct * s2, c2, st * s2, st, 0, ct};
    std::copy(v, v + 9, w.sData);
    w.tau = tau;
    w.ttheta = angles.m_2theta;
}

}  // namespace

void sangSBuild(const SangAngles& angles, xrayc::XCMatrix<double>* s) {
    SBuildRec& w = sBuildRecs.mine();
    if (sameSwing(w, angles)) {
        if (s->nrows() == 3 && s->ncolumns() == 3 && s->data() != nullptr) {
            double* d = s->data();
            for (int k = 0; k < 9; ++k) d[k] = w.sData[k];
        } else {
            s->assign(w.s);
        }
        return;
    }
    require3x3(*s, __LINE__);
    buildSwing(w, angles);
    std::copy(w.sData, w.sData + 9, s->data());
}

void sangSBuild(const SangAngles& angles, double* s) {
    SBuildRec& w = sBuildRecs.mine();
    if (!sameSwing(w, angles)) buildSwing(w, angles);
    std::copy(w.sData, w.sData + 9, s);
}
