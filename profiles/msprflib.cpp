// Region sets of fine-sampled profiles. The module's state is the one MsprfState record below: the
// model set and the working set of the run.
#include "profiles/msprflib.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/reg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/perthread.h"

namespace {

// Spreads spots over a set of per-region profiles and blends them back into one profile at a
// chosen position. Spots enter through msprfAddToWorking, which weights them by their distance
// from the region centres; msprfUpdateModelAndClearWorking folds the working sums into the model
// and empties them; getProfile then reads the blend. Both sets start without entries, so init and
// a matching reSize must come first. Distances live in a per-thread buffer, but the two sets are
// shared by the process and take no lock here.
const char* const Facility = "PROF";
const int FacilityNumber = 2017;
const int DbgLevel = 2;

class MsprfErr : public xrayc::XCErr {
  public:
    MsprfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class MsprfErrSize : public MsprfErr {
  public:
    MsprfErrSize(int line, const std::string& what)
        : MsprfErr(6, line, "Fine profile sets do not match: ") {
        appMessage(what);
    }
};

const float kEps = 1.1920928955078125e-07f;

bool sameBox(const SProfile& a, const SProfile& b) {
    return a.m_Isum.nEl() == b.m_Isum.nEl() && a.m_profzhalf == b.m_profzhalf &&
           a.m_profyhalf == b.m_profyhalf && a.m_profxhalf == b.m_profxhalf;
}

// Squared distances to the region centres, per thread (blending runs on the workers).
struct DistRec {
    xrayc::FVector d2;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<DistRec> distRecs;

// D_i = distance to region i's centre, floored at 10, for the n entries of a set.
const float* regionDistances(const float& x, const float& y, int n) {
    const int nreg = regNRegions();
    // Entries beyond the region count would otherwise be weighted by distances that belong to no
    // region.
    if (n > nreg) throw MsprfErrSize(__LINE__, "more entries than detector regions");
    xrayc::FVector& d2 = distRecs.mine().d2;
    if (d2.nEl() < std::max(nreg, 9)) d2.resize(std::max(nreg, 9), 0);
    regRegion(x, y, nullptr, &d2);
    float* d = d2.data();
    // The floor of 100 on the squared distance keeps 1/d finite at a region centre. The returned
    // pointer is the thread's scratch and holds until the next call on the same thread.
    for (int i = 0; i < n; ++i) d[i] = std::sqrt(std::max(d[i], 100.0f));
    return d;
}

}  // namespace

void MSProfile::init() {
    const int n = regNRegions();
    // Entries are appended, so a second init without destroy doubles the set and regionDistances
    // then rejects it.
    for (int i = 0; i < n; ++i) m_profiles.push_back(std::make_unique<SProfile>());
}

void MSProfile::destroy() {
    m_profiles.clear();
}

void MSProfile::clear() {
    for (auto& p : m_profiles) p->clear();
}

void MSProfile::reSize(int nzhalf, int nyhalf, int nxhalf) {
    for (auto& p : m_profiles) p->reSize(nzhalf, nyhalf, nxhalf);
}

void MSProfile::reSize(const SProfile& s) {
    reSize(s.m_profzhalf, s.m_profyhalf, s.m_profxhalf);
}

void MSProfile::reSize(xrayc::DVector spotSizePPD, const double& dAbsWidth) {
    for (auto& p : m_profiles) p->reSize(spotSizePPD, dAbsWidth);
}

void MSProfile::add(const SProfile& p, const float& xcentroid, const float& ycentroid) {
    if (!(p.sum() > kEps)) return;
    const int n = static_cast<int>(m_profiles.size());
    const float* d = regionDistances(xcentroid, ycentroid, n);
    double s = 0;
    for (int i = 0; i < n; ++i) s += d[i];
    // Shares go as 1/d: regions at distances 10 and 30 receive the spot in the ratio 3 to 1.
    for (int i = 0; i < n; ++i) m_profiles[i]->add(p, static_cast<float>(1.0 / (s * d[i])));
}

void MSProfile::update(const MSProfile& p, int icorrel) {
    const int k = std::max(icorrel, 2);
    if (p.m_profiles.size() != m_profiles.size())
        throw MsprfErrSize(__LINE__, "the working set has another number of regions");
    for (size_t r = 0; r < m_profiles.size(); ++r) {
        SProfile& m = *m_profiles[r];
        const SProfile& w = *p.m_profiles[r];
        const float total = w.sum();
        if (!(total > kEps)) continue;
        if (!sameBox(m, w)) throw MsprfErrSize(__LINE__, "model and working boxes differ");
        m.norm();
        float* mi = m.m_Isum.data();
        float* mw = m.m_wsum.data();
        const float* wi = w.m_Isum.data();
        const float* ww = w.m_wsum.data();
        const float scale = 10000.0f / total;
        const int nel = m.m_Isum.nEl();
        for (int j = 0; j < nel; ++j) {
            // A voxel the working set did not reach keeps its old model value and weight.
            if (!(ww[j] > kEps)) continue;
            const float mv = mw[j] > 0 ? mi[j] / mw[j] : 0.0f;
            const float pv = wi[j] / ww[j];
            // With icorrel 4 the old mean counts three parts and the working mean one, the latter
            // scaled as if its profile summed to 10000.
            mi[j] = static_cast<float>(k - 1) * mv + pv * scale;
            // The total follows the voxel's change of weight, so this must read mw[j] before the
            // next line sets it to 1.
            m.m_wtot += 1 - mw[j];
            mw[j] = 1;
        }
    }
}

void MSProfile::getProfile(const float& xcentroid, const float& ycentroid, SProfile* p) const {
    p->clear();
    const int n = static_cast<int>(m_profiles.size());
    for (int i = 0; i < n; ++i)
        if (!sameBox(*m_profiles[i], *p))
            throw MsprfErrSize(__LINE__, "the blend target differs from the region boxes");
    const float* d = regionDistances(xcentroid, ycentroid, n);
    double s = 0;
    for (int i = 0; i < n; ++i) s += 1.0 / d[i];
    float* pi = p->m_Isum.data();
    float* pw = p->m_wsum.data();
    for (int i = 0; i < n; ++i) {
        const SProfile& e = *m_profiles[i];
        // These weights add up to 1 over the set: distances 10 and 30 give 0.75 and 0.25.
        const float w = static_cast<float>(1.0 / (s * d[i]));
        const float* ei = e.m_Isum.data();
        const float* ew = e.m_wsum.data();
        const int nel = e.m_Isum.nEl();
        for (int j = 0; j < nel; ++j) {
            if (!(ew[j] > kEps)) continue;
            pi[j] += w * (ei[j] / ew[j]);
            p->m_wtot += 1;
            pw[j] = 1;
        }
    }
    p->norm();
}

float MSProfile::wtot() const {
    float t = 0;
    for (const auto& p : m_profiles) t += p->m_wtot;
    return t;
}

namespace {

// The module's state: the run's model set and its working set, written by msprfAddToWorking,
// msprfUpdateModelAndClearWorking and the engine through msprfModel() and msprfWorking().
struct MsprfState {
    MSProfile model;
    MSProfile working;
};
MsprfState s_msprf;

}  // namespace

MSProfile& msprfModel() {
    return s_msprf.model;
}

MSProfile& msprfWorking() {
    return s_msprf.working;
}

void msprfAddToWorking(const SProfile& p, const float& xcentroid, const float& ycentroid) {
    msprfWorking().add(p, xcentroid, ycentroid);
}

void msprfUpdateModelAndClearWorking(int icorrel) {
    // The fold reads the working sums, so it must precede the clear; if it throws, the working set
    // keeps its spots.
    msprfModel().update(msprfWorking(), icorrel);
    msprfWorking().clear();
}
