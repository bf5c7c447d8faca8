// Partiality of a spot: the relative distance of a reflection from the Ewald sphere
// (intsDistanceFromSphere), and the fraction of the spot's intensity recorded before each
// frame interface it crosses (intComputePartialityInfo), with its line of the partiality plot
// written under the reflection lock. Profile assembly calls into it; it calls down only into
// intFoldAngle (int_exclude.cpp) and the run's plot files (int_lib.cpp).
#include <cmath>
#include <cstdio>

#include "crystal/hkl_lib.h"
#include "engine/int_internal.h"
#include "engine/int_spot.h"
#include "engine/ints_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

struct SphereScratch {
    SphereScratch() : rot(3, 3, 0, 0) {}
    SangAngles sanglesz{};
    xrayc::DMatrix rot;
};

// Per-thread scratch (pool workers call in), hence outside the module's IntsState.
xrayc::XCPerThread<SphereScratch>& sphereScratch() {
    static xrayc::XCPerThread<SphereScratch> s;
    return s;
}

}  // namespace

double intsDistanceFromSphere(const SangAngles& sangs, const Orientation& ori, const HKLs& iHKLs,
                              int iSample) {
    SphereScratch& s = sphereScratch().mine();
    s.sanglesz = sangs;
    s.sanglesz.m_2theta -= ori.tthzero();
    s.sanglesz.m_omega -= ori.omgzero();
    s.sanglesz.m_phi -= ori.phizero();
    s.sanglesz.m_chi -= ori.chizero();
    sangUBuild(s.sanglesz, &s.rot, false);
    const double h[3] = {iHKLs.fh(iSample), iHKLs.fk(iSample), iHKLs.fl(iSample)};
    const xrayc::DMatrix& o = ori.ort();
    double u[3];  // orientation times the indices, then the goniometer
    for (int i = 0; i < 3; ++i) u[i] = o.az(i, 0) * h[0] + o.az(i, 1) * h[1] + o.az(i, 2) * h[2];
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = s.rot.az(i, 0) * u[0] + s.rot.az(i, 1) * u[1] + s.rot.az(i, 2) * u[2];
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 0.0)) return 1e20;
    const double r = 1.0 / ori.wave();
    const double d = (r - std::sqrt((v[0] + r) * (v[0] + r) + v[1] * v[1] + v[2] * v[2])) / len;
    return static_cast<float>(d);
}

void intComputePartialityInfo(HKLSetEntry* it, int nCovered, const float& width,
                              const xrayc::FVector& cenXYZ, const float* vZ, const float* vI,
                              const float* vVar, const double& sumObs, const double& sumVar,
                              const double& fPathLengthCor, const double& zspotlo,
                              const double& zspothi, const double& zFullWidthFrames,
                              const float& fNonPartial, const SpotStatus& status) {
    auto* rec = static_cast<IntSpotInput*>(it->m_userdata1);
    if (rec == nullptr) return;  // an entry prepared without a record has nowhere to keep them
    rec->m_nInterfaces = 0;
    if (!status.isOkForPartitionTableUpdating() || !(sumObs > 5.0 * std::sqrt(sumVar)) ||
        nCovered < 2)
        return;

    // the run of frames that carries the spot: a dip before the half point starts it afresh,
    // a rise after it ends it
    int first = 0, last = nCovered - 1;
    double I = vI[0], V = vVar[0];
    for (int i = 1; i < nCovered; ++i) {
        const double d = static_cast<double>(vI[i]) - vI[i - 1];
        const bool significant = d * d > 9.0 * V;
        if (I <= 0.5 * sumObs) {
            if (d < 0 && significant) {
                first = i;
                I = vI[i];
                V = vVar[i];
                continue;
            }
        } else if (d > 0 && significant) {
            last = i - 1;
            break;
        }
        I += vI[i];
        V += vVar[i];
    }
    if (last <= first) return;

    if (static_cast<int>(rec->m_pinfo.size()) < last - first)
        rec->m_pinfo.resize(static_cast<size_t>(last - first));
    double offset = intFoldAngle(vZ[first] + 0.5 * width - cenXYZ.az(2));
    double P = vI[first], PV = vVar[first];
    const double sign = width < 0 ? -1.0 : 1.0;
    FILE* plot = intPartialityFile(0);
    for (int j = first + 1; j <= last; ++j) {
        const double f = P / I;
        const double fv = (V * f * f + PV) / (I * I);
        if (P > 0 && P <= I && fv > 0 && 4.0 * fv <= f * f) {
            IntPartialityInfo& e = rec->m_pinfo[static_cast<size_t>(rec->m_nInterfaces++)];
            e.m_relI = static_cast<float>(f);
            e.m_relV = static_cast<float>(fv);
            e.m_dZ = sign * offset / fPathLengthCor;
            if (plot) {
                const HKLKey& k = it->m_key;
                ReflectionLock lock;
                std::fprintf(plot, "%8.4f,%8.3f, %f %f %d %d %d %d %f %f %f %f %f %f %d\n", e.m_dZ,
                             f, static_cast<double>(vI[j]), static_cast<double>(vVar[j]), j, k.h(),
                             k.k(), k.l(), static_cast<double>(it->m_xypred.m_x),
                             static_cast<double>(it->m_xypred.m_y),
                             static_cast<double>(it->m_rpred), zspothi - zspotlo, zFullWidthFrames,
                             static_cast<double>(fNonPartial), status.bitmask());
            }
        }
        P += vI[j];
        PV += vVar[j];
        offset += width;
    }
}
