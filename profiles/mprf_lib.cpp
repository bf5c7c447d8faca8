// Region models of the spot profile and the partiality model along the scan. Besides the
// Models objects, the module's state is the one MprfState record (add's scratch and the
// smoothed mosaicity), written on the main thread.
#include "profiles/mprf_lib.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <sstream>

#include "geometry/reg_lib.h"
#include "xrayc/mth_err.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

namespace {

// The user record of the partiality fit (the spot-profile fit has a record of the same name).
struct LSUserStruct {
    int npts;  // bins used
    // The models whose scan bins are fitted; they are borrowed from zLSFitPartiality for the
    // length of one fit.
    Models* pModels;
};

// exp(ACONST * 0.75^2) = 0.05: a region centre three quarters of the region radius away
// weighs a twentieth of one at the spot.
constexpr float ACONST = -5.325746f;
// Least model I/sigma for a region to take part in blending.
constexpr float MINIOVSIGMA = 0.6f;
// Distances to region centres below this count as this, so that no centre takes all.
constexpr double MINDIST = 10.0;

// Partiality model: a Lorentzian cut off at a hundredth of its peak.
constexpr double XTHRESHREL = 9.9498743710662;  // sqrt(99): 1 / (1 + y^2) = 0.01
// A hundredth of XTHRESHREL: the area under the 0.01 pedestal from the peak to the cut-off, which
// c0 takes off the arctangent so that the cut Lorentzian keeps unit area.
constexpr double HALFINTTHRESH = 0.099498743710662;
constexpr double MINHALFWIDTH = 1.4901161193847656e-8;  // 2^-26
constexpr double ZINITHALFWIDTH = 0.1147078391337264;   // spot size to half-width
constexpr double ZMOSAIC = 8.7178;                      // about 1 / ZINITHALFWIDTH
// The bin centred on scan offset 0; zInitPartiality places the centres and zBin finds them from
// it, the latter as 7.5 with its half bin for rounding.
constexpr int ZMIDBIN = 7;

double atanThresh() {
    static const double a = std::atan(XTHRESHREL);
    return a;
}

// Normalises the cut-off Lorentzian: 0.5 / (1.4706 - 0.0995) is about 0.3647, which makes the
// partiality exactly 0 at one cut-off and 1 at the other.
double c0() {
    static const double c = 0.5 / (atanThresh() - HALFINTTHRESH);
    return c;
}

// Mask thresholds are this fraction of a model's peak.
float thresholdFraction(float thrfrac) {
    // Fractions below 1e-6, zero included, mean "not given" and become 0.02. The constructor
    // stores the absolute value, so -0.05 acts as 0.05.
    return thrfrac >= 1e-6f ? thrfrac : 0.02f;
}

// The regions' geometry wants room for all its centres whatever the number of models.
int distanceSlots(int nprofiles) {
    return std::max(nprofiles, regNRegions());
}

// Compares voxel counts and not the three dimensions, which is what the flat loops over data()
// rely on. The line reported is the caller's.
void requireSize(const Profile& p, const Profile& model, int line) {
    if (p.nEl() != model.nEl()) throw xrayc::MthErrConform(line);
}

// Eight running maxima and sums side by side, so that the reductions over a box do not wait
// on one another voxel by voxel.
constexpr int LANES = 8;

// Each lane starts from the first voxel, so boxes with negative voxels only still give their true
// maximum; an empty box gives 0. With n = 19, two rounds of eight fill the lanes and the last
// three voxels go through lane 0.
float maxOf(const float* d, int n) {
    if (n <= 0) return 0.0f;
    float m[LANES];
    for (float& e : m) e = d[0];
    int k = 0;
    for (; k + LANES <= n; k += LANES)
        for (int l = 0; l < LANES; ++l) m[l] = m[l] < d[k + l] ? d[k + l] : m[l];
    for (; k < n; ++k) m[0] = m[0] < d[k] ? d[k] : m[0];
    float r = m[0];
    for (int l = 1; l < LANES; ++l) r = r < m[l] ? m[l] : r;
    return r;
}

float maxVoxel(const Profile& p) {
    return maxOf(p.data(), p.nEl());
}

// The sum of the voxels at or above t, as Profile::sum forms it.
float sumAtOrAbove(const float* d, int n, float t) {
    // Summed in double and rounded once at the end, so that many small voxels are not lost against
    // a large running sum.
    double s[LANES] = {};
    int k = 0;
    for (; k + LANES <= n; k += LANES)
        for (int l = 0; l < LANES; ++l) s[l] += d[k + l] >= t ? d[k + l] : 0.0f;
    for (; k < n; ++k) s[0] += d[k] >= t ? d[k] : 0.0f;
    double r = 0;
    for (double e : s) r += e;
    return static_cast<float>(r);
}

// Whether every variance a spot adds (where its voxel and variance are set) is finite and at
// least 0: then no region's variance sum can fall with it.
bool usableVariances(const float* p, const float* v, int n) {
    int bad = 0;  // bitwise tests throughout, so that the loop vectorises
    for (int k = 0; k < n; ++k) {
        const bool used = (p[k] >= -9998.0f) & (v[k] >= -9998.0f);
        // Written as a negated range test so that a NaN variance, which fails every comparison,
        // counts as unusable, as does an infinite one.
        bad |= used & !((v[k] >= 0.0f) & (v[k] <= FLT_MAX));
    }
    return bad == 0;
}

// Shared scratch of add (main thread only).
struct AddScratch {
    xrayc::FVector d2;
    std::vector<double> wregion;
};

// The module's state beside the models themselves, main thread only: the scratch of add and
// the smoothed mosaicity of zSmoothedMosaic.
struct MprfState {
    AddScratch add;
    float mosaicAverage = 0.5f;
};
MprfState s_mprf;

// Resizes only when the number of regions has changed. Old values may stay in wregion, so add must
// write each weight it goes on to read.
AddScratch& addScratch(int nprofiles) {
    AddScratch& s = s_mprf.add;
    const int slots = distanceSlots(nprofiles);
    if (s.d2.nEl() != slots) {
        s.d2.resize(slots, 0);
        s.d2 = 0.0f;
    }
    if (static_cast<int>(s.wregion.size()) != nprofiles) s.wregion.assign(nprofiles, 0.0);
    return s;
}

// Aligned to 64 bytes so that the records of two threads do not share a cache line.
struct alignas(64) MprfGPPerThreadStruct {
    xrayc::FVector dsq;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<MprfGPPerThreadStruct> gpRecs;

std::string fixed(double v, int decimals) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(decimals) << v;
    return os.str();
}

}  // namespace

// The plain output function for the print methods. They stop at the first non-zero return, so the
// 0 here lets them run on.
int c_putline(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

// ================================================================ region models

Models::Models(int nRegions, const float& thresh, bool blend)
    : m_avz(NZBINS, 0.0),
      m_avi(NZBINS, 0.0),
      m_w(NZBINS, 0.0),
      m_n(NZBINS, 0),
      m_zbin_delta(0.07142857142857142),
      m_hw_u(0.0573539195668632),
      m_hw_l(0.0573539195668632),
      m_xoff(0),
      m_roff(0.5),
      m_var_u(0.00573539195668632),
      m_var_l(0.00573539195668632),
      m_var_xoff(0.00573539195668632),
      m_thrfrac(std::fabs(thresh)),
      m_blend(blend),
      m_ntotal_contributing(0),
      m_nprofiles(nRegions),
      m_zsmear(Profile::m_zsmear),
      m_ysmear(Profile::m_ysmear),
      m_xsmear(Profile::m_xsmear) {
    // Checked before anything is sized, since the other methods take m_prof[0] or m_work[0] as the
    // reference for the box size without asking whether it exists.
    if (nRegions < 1) throw xrayc::MthErrConform(__LINE__);
    m_prof.resize(nRegions);
    m_varp.resize(nRegions);
    m_work.resize(nRegions);
    m_varw.resize(nRegions);
    m_default_prof_wt.resize(nRegions, 0);
    m_ntotal_summed.resize(nRegions, 0);
    m_nwork.resize(nRegions, 0);
    m_prof_nsigma.resize(nRegions, 0);
    m_work_nsigma.resize(nRegions, 0);
    m_workSigmaStale.assign(static_cast<size_t>(nRegions), 0);
    m_scalenorm.resize(nRegions, 0);
    init();
}

// Puts each region back to a Gaussian model with empty working sums. The boxes take the current
// default size, so they may change size here. The scan bins and partiality parameters are not
// touched.
void Models::init() {
    m_nwork = 0;
    m_ntotal_summed = 0;
    m_ntotal_contributing = 0;
    m_default_prof_wt = 1.0;
    // Zero I/sigma keeps the starting Gaussians below MINIOVSIGMA, so getProfile passes them over
    // and returns the ideal spot until an update has folded in real spots.
    m_prof_nsigma = 0.0f;
    m_work_nsigma = 0.0f;
    std::fill(m_workSigmaStale.begin(), m_workSigmaStale.end(), 0);
    m_scalenorm = 1.0f;

    Profile g;  // the current default size
    g.fillGaussian();
    Profile v(g);
    for (float& e : v) e *= 0.0004f;
    Profile z(g);
    z = 0.0f;
    for (int j = 0; j < m_nprofiles; ++j) {
        m_prof[j] = g;
        m_varp[j] = v;
        m_work[j] = z;
        m_varw[j] = z;
    }
    m_xsmear = Profile::m_xsmear;
    m_ysmear = Profile::m_ysmear;
    m_zsmear = Profile::m_zsmear;
}

// Adds one spot to the working sums of the nearest region, or of all regions when blending. The
// models themselves do not change until update folds the sums in.
void Models::add(const float& x, const float& y, const Profile& prof, const Profile& varprof) {
    requireSize(prof, m_work[0], __LINE__);
    requireSize(varprof, m_work[0], __LINE__);
    // A spot without a positive sum of voxels or of variances is ignored before any count goes up.
    // The tests are negated so that a NaN sum is ignored too, and the -9990 limit keeps absent
    // voxels out of the sum.
    if (!(prof.sum(-9990.0f, false) > 0) || !(varprof.sum(0.0f, false) > 0)) return;

    AddScratch& s = addScratch(m_nprofiles);
    int nearest = 0;
    regRegion(x, y, &nearest, &s.d2);
    // The geometry may know more regions than there are models, so the nearest region is clamped
    // to the last model held.
    const int first = m_blend ? 0 : std::clamp(nearest, 0, m_nprofiles - 1);
    const int last = m_blend ? m_nprofiles - 1 : first;
    if (m_blend) {
        double total = 0;
        for (int j = 0; j < m_nprofiles; ++j) {
            // Weights go as the inverse distance and are then scaled to sum to 1. Squared
            // distances of 400 and 25 give 1/20 and, with the floor of 10, 1/10, hence 1/3 and
            // 2/3.
            s.wregion[j] = 1.0 / std::max(std::sqrt(static_cast<double>(s.d2.az(j))), MINDIST);
            total += s.wregion[j];
        }
        for (int j = 0; j < m_nprofiles; ++j) s.wregion[j] /= total;
    } else {
        s.wregion[first] = 1.0;
    }

    const float* p = prof.data();
    const float* v = varprof.data();
    const int nvox = prof.nEl();
    const bool varsUsable = usableVariances(p, v, nvox);
    for (int j = first; j <= last; ++j) {
        const float w = static_cast<float>(s.wregion[j]);
        const float w2 = w * w;
        // Increments of at least 0 only raise the variance sum, so the region's I/sigma can wait
        // until it is read; any other increment takes it now, before and after, as it was.
        const bool deferred = varsUsable && w2 >= 0.0f && w2 <= FLT_MAX;
        // Settles the earlier adds first: if the variance sum is no longer positive after this
        // spot, settleWorkSigma keeps the last value, which must be the one from before the spot.
        if (!deferred) settleWorkSigma(j);
        float* work = m_work[j].data();
        float* varw = m_varw[j].data();
        // An absent voxel adds +0 (its product masked to zero bits), which leaves a sum as it
        // is: the sums start at +0 and never reach -0. Without a branch the loop vectorises.
        for (int k = 0; k < nvox; ++k) {
            const uint32_t mp = 0u - static_cast<uint32_t>(p[k] >= -9998.0f);
            // A variance counts only where its voxel is present as well, while a present voxel is
            // added even if its variance is absent.
            const uint32_t mv = mp & (0u - static_cast<uint32_t>(v[k] >= -9998.0f));
            work[k] += std::bit_cast<float>(std::bit_cast<uint32_t>(w * p[k]) & mp);
            varw[k] += std::bit_cast<float>(std::bit_cast<uint32_t>(w2 * v[k]) & mv);
        }
        m_workSigmaStale[static_cast<size_t>(j)] = 1;
        if (!deferred) settleWorkSigma(j);
        // When blending, the spot counts as a whole one in each region however small its weight
        // there. The lower scale this gives a model is taken out by m_scalenorm.
        ++m_nwork.az(j);
    }
    ++m_ntotal_contributing;
}

namespace {

// The most slices an update cuts the regions into.
constexpr int kMaxRegionSlices = 64;

// The regions [from, to) of one update on the pool, and what one of them raised.
struct alignas(64) RegionSlice {
    static void entry(void* args) {
        auto* r = static_cast<RegionSlice*>(args);
        // An exception is held in the slice and not let out of the pool thread; update raises it
        // again on the calling thread.
        try {
            for (int j = r->from; j < r->to; ++j) r->models->updateRegion(j, r->w, r->f);
        } catch (...) {
            r->error = std::current_exception();
        }
    }
    Models* models = nullptr;
    int from = 0, to = 0;
    float w = 0, f = 0;
    std::exception_ptr error;
};

}  // namespace

// Folds the working sums into the models with the given weight, then empties them. A weight of 0
// leaves the old model's share whole, and 1 replaces the model by the mean of the new spots.
void Models::update(const float& weight) {
    const float w = std::clamp(weight, 0.0f, 1.0f);
    const float f = thresholdFraction(m_thrfrac);
    // Each region's model is folded, emptied and despiked from its own sums alone, so the
    // regions go to the pool's threads.
    const int nt = std::min({xrayc::thrGetComputingThreads(), m_nprofiles, kMaxRegionSlices});
    // With fewer than two slices, or when called on a thread whose pool id is not 0, the regions
    // are done one after another in place.
    if (nt < 2 || xrayc::thrGetCurrentPoolThreadID() != 0) {
        for (int j = 0; j < m_nprofiles; ++j) updateRegion(j, w, f);
        return;
    }
    RegionSlice slices[kMaxRegionSlices];
    std::vector<int> starts;
    xrayc::thrSliceStarts(m_nprofiles, nt, xrayc::ThrSliceRule::Even, &starts);
    xrayc::thrRunSlices(&RegionSlice::entry, slices, starts.data(), nt,
                        [&](int k, int from, int to) {
                            slices[k].models = this;
                            slices[k].from = from;
                            slices[k].to = to;
                            slices[k].w = w;
                            slices[k].f = f;
                        });
    // Looked at after the run, in slice order, so the first slice's error wins. A slice stops at
    // its failing region, but the other slices' regions have been updated by then.
    for (int k = 0; k < nt; ++k)
        if (slices[k].error) std::rethrow_exception(slices[k].error);
}

// Works on the boxes and counters of region j alone, which is what lets update run regions in
// parallel; anything shared between regions must stay out of here.
void Models::updateRegion(int j, float w, float f) {
    const int n = m_nwork.az(j);
    if (n > 0) {
        // The sums are turned into a mean over the n spots before weighting. With w = 0.25 and n =
        // 50, the old model keeps 0.75 and each summed voxel enters with 0.005.
        const float keep = 1 - w, wn = w / static_cast<float>(n);
        float* p = m_prof[j].data();
        float* v = m_varp[j].data();
        const float* work = m_work[j].data();
        const float* varw = m_varw[j].data();
        const int nvox = m_prof[j].nEl();
        double S = 0, Q = 0;
        for (int k = 0; k < nvox; ++k) {
            // The old variance is saved because v[k] is overwritten before Q needs it. Q takes the
            // squares of the two weights, whereas the stored variance is averaged with the weights
            // themselves.
            const float oldv = v[k];
            p[k] = keep * p[k] + wn * work[k];
            v[k] = keep * oldv + wn * varw[k];
            S += p[k];
            Q += static_cast<double>(keep) * keep * oldv + static_cast<double>(wn) * wn * varw[k];
        }
        // Without a positive variance the region keeps its former I/sigma, which also avoids a
        // division by zero.
        if (Q > 0) m_prof_nsigma.az(j) = static_cast<float>(S / std::sqrt(Q));
        m_ntotal_summed.az(j) += n;
        // The share of the starting Gaussian still in the model: three updates with w = 0.25 leave
        // 0.75 cubed, about 0.42. An update without new spots does not lower it.
        m_default_prof_wt.az(j) *= keep;
    }
    // The limit is so low that any finite I/sigma passes it, so the sums are emptied whatever
    // their quality. This has to follow the fold, which reads them.
    clearRegion(j, -1.0e30f);
    // The threshold comes from the folded model before despiking, and the same value then bounds
    // the sum. The sum is taken after despiking so that m_scalenorm fits the model as it is
    // stored.
    const float t = maxVoxel(m_prof[j]) * f;
    m_prof[j].despike(t, &m_varp[j]);
    const float sum = m_prof[j].sum(t, false);
    m_scalenorm.az(j) = sum > 0 ? 1 / sum : 1.0f;
}

// Empties the working sums of the regions whose I/sigma reaches min_sigmas; weaker regions keep
// theirs and go on collecting.
void Models::clear(const float& min_sigmas) {
    for (int j = 0; j < m_nprofiles; ++j) clearRegion(j, min_sigmas);
}

void Models::clearRegion(int j, float min_sigmas) {
    // Reading the value through workSigma also lowers the stale mark, so the zero I/sigma set
    // below is not worked out again from the emptied sums.
    if (!(workSigma(j) >= min_sigmas)) return;
    m_work[j] = 0.0f;
    m_varw[j] = 0.0f;
    m_nwork.az(j) = 0;
    m_work_nsigma.az(j) = 0;
}

// Although const, this may bring the cached I/sigma up to date, so two threads must not ask for
// the same region at once.
float Models::workSigma(int j) const {
    settleWorkSigma(j);
    return m_work_nsigma.az(j);
}

void Models::wnsigmas(xrayc::FVector* v) const {
    for (int j = 0; j < m_nprofiles; ++j) settleWorkSigma(j);
    v->assign(m_work_nsigma);
}

// The working sums' I/sigma of region j from the sums as they stand, kept while the variance
// sum is not positive: what the adds since it was last brought up to date would have left.
void Models::settleWorkSigma(int j) const {
    if (!m_workSigmaStale[static_cast<size_t>(j)]) return;
    m_workSigmaStale[static_cast<size_t>(j)] = 0;
    const float* work = m_work[j].data();
    const float* varw = m_varw[j].data();
    const int nvox = m_work[j].nEl();
    double S = 0, Q = 0;
    for (int k = 0; k < nvox; ++k) {
        // Only positive voxels and variances count here, so absent or negative ones cannot pull
        // the estimate down. The I/sigma of a finished model, in updateRegion, sums all voxels
        // instead.
        if (work[k] > 0) S += work[k];
        if (varw[k] > 0) Q += varw[k];
    }
    if (Q > 0) m_work_nsigma.az(j) = static_cast<float>(S / std::sqrt(Q));
}

void Models::getProfile(const float& x, const float& y, Profile* prof, float* thresh,
                        Profile* varprof, int* iRegRet, bool bForceBlend) const {
    requireSize(*prof, m_prof[0], __LINE__);
    if (varprof != nullptr) requireSize(*varprof, m_prof[0], __LINE__);
    // The distances go into this thread's own record, so that concurrent calls do not overwrite
    // one another's.
    MprfGPPerThreadStruct& g = gpRecs.mine();
    const int slots = distanceSlots(m_nprofiles);
    if (g.dsq.nEl() != slots) {
        g.dsq.resize(slots, 0);
        g.dsq = 0.0f;
    }
    const float rmax = regRMax();
    const float r2 = rmax * rmax;
    const int r = regRegion(x, y, nullptr, &g.dsq);
    if (iRegRet != nullptr) *iRegRet = r;
    float* dsq = g.dsq.data();
    // Distances become squared fractions of the region radius, the unit ACONST is set for.
    for (int j = 0; j < slots; ++j) dsq[j] /= r2;

    *thresh = 0.0f;
    float* p = prof->data();
    float* v = varprof != nullptr ? varprof->data() : nullptr;
    const int nvox = prof->nEl();
    float W = 0;
    bool first = true;  // the first region's share replaces the zeros the boxes start from
    for (int j = 0; j < m_nprofiles; ++j) {
        // Weak models are left out of the blend altogether; the negated test leaves out a NaN
        // I/sigma as well.
        if (!(m_prof_nsigma.az(j) >= MINIOVSIGMA)) continue;
        // The scale norm puts all models on the same integrated intensity before they are weighted
        // by closeness. Half a radius away the factor is exp(-5.3257 * 0.25), about 0.26. With
        // bForceBlend the distance plays no part.
        const float w = bForceBlend
                            ? m_scalenorm.az(j)
                            : static_cast<float>(m_scalenorm.az(j) *
                                                 std::exp(static_cast<double>(ACONST) * dsq[j]));
        const float* m = m_prof[j].data();
        const float w2 = w * w;
        const float* mv = m_varp[j].data();
        if (first) {
            for (int k = 0; k < nvox; ++k) p[k] = w * m[k];
            if (v != nullptr)
                for (int k = 0; k < nvox; ++k) v[k] = w2 * mv[k];
        } else {
            for (int k = 0; k < nvox; ++k) p[k] += w * m[k];
            if (v != nullptr)
                for (int k = 0; k < nvox; ++k) v[k] += w2 * mv[k];
        }
        first = false;
        W += w;
    }

    // W only tells whether a region took part; dividing by it is not needed, because the blend is
    // scaled below until its voxels at or above the threshold sum to 1.
    if (W > 0) {
        // normalised as Profile::normalize does it, in one pass over both boxes
        float t = thresholdFraction(m_thrfrac) * maxOf(p, nvox);
        const float s = sumAtOrAbove(p, nvox, t);
        if (s > 0) {
            // The variances scale with the square of the factor used for the voxels, and the
            // threshold is divided by the same sum so that it still fits the scaled box. If s is
            // not positive, box and threshold stay unscaled.
            const float inv = 1.0f / s, s2 = 1 / (s * s);
            for (int k = 0; k < nvox; ++k)
                if (p[k] >= -9998.0f) p[k] *= inv;
            if (v != nullptr)
                for (int k = 0; k < nvox; ++k) v[k] *= s2;
            t /= s;
        }
        *thresh = t;
        return;
    }
    // no region has a model worth blending: the ideal spot
    prof->fillGaussian();
    *thresh = 0.02f * maxVoxel(*prof);
    // The ideal spot has no measured variance, so each voxel is given a sigma of a fifth of its
    // value: a voxel of 0.5 gets 0.01.
    if (v != nullptr)
        for (int k = 0; k < nvox; ++k) v[k] = (0.2f * p[k]) * (0.2f * p[k]);
}

// Gives one region's own model, normalised like a blended one, without asking whether its I/sigma
// is high enough for blending.
void Models::getRegionProfile(int iregion, Profile* prof, float* thresh, Profile* varprof) const {
    const int i = held(iregion);
    const auto copyInto = [](const Profile& from, Profile* to) {
        // Boxes of different sizes are allowed here: the voxels both have are copied in storage
        // order and the rest of the target keeps its contents.
        const int n = std::min(from.nEl(), to->nEl());
        std::copy(from.data(), from.data() + n, to->data());
    };
    copyInto(m_prof[i], prof);
    if (varprof != nullptr) copyInto(m_varp[i], varprof);
    const float f = thresholdFraction(m_thrfrac);
    float t = f * maxVoxel(*prof);
    const float s = prof->normalize(t, false);
    if (s > 0) {
        if (varprof != nullptr) {
            const float s2 = 1 / (s * s);
            for (float& e : *varprof) e *= s2;
        }
        t /= s;
    }
    *thresh = t;
}

// Each model is scaled to unit sum before averaging, so a strong region counts no more than a weak
// one. The divisor is the number of regions, those skipped for lack of a positive sum included.
void Models::getAverageProfile(Profile* p) const {
    requireSize(*p, m_prof[0], __LINE__);
    *p = 0.0f;
    float* out = p->data();
    for (int j = 0; j < m_nprofiles; ++j) {
        const float s = m_prof[j].sum(0.0f, false);
        if (!(s > 0)) continue;
        const float* m = m_prof[j].data();
        for (int k = 0; k < p->nEl(); ++k)
            if (m[k] >= -9998.0f) out[k] += m[k] / s;
    }
    const float f = 1.0f / static_cast<float>(m_nprofiles);
    for (float& e : *p) e *= f;
}

// The root of the mean squared voxel over the regions, each first scaled to unit sum; voxels that
// are not positive add nothing.
void Models::getRMSProfile(Profile* p) const {
    requireSize(*p, m_prof[0], __LINE__);
    *p = 0.0f;
    float* out = p->data();
    for (int j = 0; j < m_nprofiles; ++j) {
        const float s = m_prof[j].sum(0.0f, false);
        if (!(s > 0)) continue;
        const float* m = m_prof[j].data();
        for (int k = 0; k < p->nEl(); ++k)
            if (m[k] > 0) out[k] += (m[k] / s) * (m[k] / s);
    }
    const float f = 1.0f / static_cast<float>(m_nprofiles);
    for (float& e : *p) e = std::sqrt(e * f);
}

double Models::avDefaultProfileWeight() const {
    double s = 0;
    for (int j = 0; j < m_nprofiles; ++j) s += m_default_prof_wt.az(j);
    return s / m_nprofiles;
}

// Prints one box per region. iMode 0 is the model, 1 its variance, 2 and 3 the working sums and
// their variance, 4 and 5 a mask; any other value prints zeros. A non-zero return from putline
// ends the printing and is passed on.
int Models::print(const std::string& title, PPUTLINEFUNC putline, int iLineSize, const float& scale,
                  int iMode) const {
    Profile box = m_prof[0];
    box = 0.0f;
    for (int i = 0; i < m_nprofiles; ++i) {
        if (const int r = putline(title); r != 0) return r;
        std::ostringstream os;
        os << "I/Sigma = " << fixed(m_prof_nsigma.az(i), 2) << "   Thresh = " << fixed(m_thrfrac, 3)
           << "   Blend = " << (m_blend ? "T" : "F")
           << "   #Contributing = " << m_ntotal_summed.az(i)
           << "   InitialProfileWt = " << fixed(m_default_prof_wt.az(i), 3);
        if (const int r = putline(os.str()); r != 0) return r;
        const char* suffix = "";
        switch (iMode) {
            case 0:
                // A region that has had no usable update shows what getProfile would give at its
                // centre, blended from its neighbours or the ideal spot.
                if (m_prof_nsigma.az(i) > 0) {
                    box = m_prof[i];
                } else {
                    float xc, yc, t;
                    regCenter(i, &xc, &yc);
                    getProfile(xc, yc, &box, &t, nullptr, nullptr, false);
                }
                break;
            case 1:
                box = m_varp[i];
                break;
            case 2:
                box = m_work[i];
                break;
            case 3:
                box = m_varw[i];
                break;
            case 4:
            case 5: {
                Profile model = m_prof[0], var = m_prof[0];
                float t = 0;
                if (m_prof_nsigma.az(i) > 0) {
                    getRegionProfile(i, &model, &t, &var);
                } else {
                    float xc, yc;
                    regCenter(i, &xc, &yc);
                    getProfile(xc, yc, &model, &t, &var, nullptr, false);
                }
                bool used = false;
                // The two mask modes differ only in the limit handed to the first attempt: the
                // model's threshold for 4, a practically unreachable 1e30 for 5. The label below
                // follows what makeMask reports in used.
                const SkewCompletion rc =
                    model.makeMask(false, var, &box, iMode == 5 ? 1.0e30f : t, &used);
                // a segmentation that found no usable peak falls back to the threshold
                if (rc != skewNormal && rc != skewNegative)
                    model.makeMask(false, var, &box, t, &used);
                suffix = used ? " by thresholding" : " by seed-skewness";
                break;
            }
            default:
                break;
        }
        box.print("Region " + std::to_string(i + 1) + suffix, putline, iLineSize, scale);
    }
    return 0;
}

// Like getAverageProfile, but for any of the four kinds of box that print shows in modes 0 to 3.
// Another mode selects no box and prints an average of zeros.
int Models::printAverage(const std::string& title, PPUTLINEFUNC putline, int iLineSize,
                         const float& scale, int iMode) const {
    Profile avg = m_prof[0];
    avg = 0.0f;
    float* a = avg.data();
    for (int j = 0; j < m_nprofiles; ++j) {
        const Profile* box = nullptr;
        switch (iMode) {
            case 0:
                box = &m_prof[j];
                break;
            case 1:
                box = &m_varp[j];
                break;
            case 2:
                box = &m_work[j];
                break;
            case 3:
                box = &m_varw[j];
                break;
            default:
                break;
        }
        if (box == nullptr) continue;
        const float s = box->sum(0.0f, false);
        if (!(s > 0)) continue;
        const float* b = box->data();
        for (int k = 0; k < avg.nEl(); ++k)
            if (b[k] >= -9998.0f) a[k] += b[k] / s;
    }
    if (const int r = putline(title + ":  Profile average over all regions"); r != 0) return r;
    std::ostringstream os;
    os << "Fractional threshold = " << fixed(m_thrfrac, 3) << "   Blend = " << (m_blend ? "T" : "F")
       << "   #Contributing = " << m_ntotal_contributing
       << "   InitialProfileWt = " << fixed(avDefaultProfileWeight(), 3);
    if (const int r = putline(os.str()); r != 0) return r;
    const float f = 1.0f / static_cast<float>(m_nprofiles);
    for (float& e : avg) e *= f;
    avg.print("Averaged profile", putline, iLineSize, scale);
    return 0;
}

// ================================================================ partiality along the scan

double zFPeakPartiality(const double& c_in, const double& xoff, const double& x, int mode) {
    // Half-widths of 2^-26 or less, negative ones included, are replaced by 10 * 2^-13, about
    // 0.0012, since c is divided by below.
    const double c = c_in <= MINHALFWIDTH ? 10 * std::sqrt(MINHALFWIDTH) : c_in;
    // The scan offset in half-widths, with its sign turned: as x grows, y falls and the partiality
    // rises from 0 to 1.
    const double y = xoff - x / c;
    const double k = c0();
    switch (mode) {
        // The partiality at offset x. With xoff = 0, x = 0 gives 0.5, and x = c gives y = -1 and
        // 0.5 + 0.3647 * (0.7854 - 0.01), about 0.78.
        case 0:
            if (y <= -XTHRESHREL) return 1.0;
            if (y >= XTHRESHREL) return 0.0;
            return 0.5 - k * (std::atan(y) - 0.01 * y);
        // The inverse of mode 0: here x carries a partiality and the result is the scan offset.
        // Partialities at or beyond 0 and 1 give the offsets of the two cut-offs.
        case 2: {
            const double d = x;
            if (d <= 0) return c * (xoff - XTHRESHREL);
            if (d >= 1) return c * (xoff + XTHRESHREL);
            // The first guess leaves out the 0.01 pedestal, which allows a closed form. Its angle
            // stays below 0.5 / k, about 1.371, short of the tangent's pole at 1.571.
            double t = std::clamp(std::tan((0.5 - d) / k), -XTHRESHREL, XTHRESHREL);
            // Newton steps on the full formula, 16 at most, until the partiality agrees within
            // 1e-7; each step is clamped to the range between the cut-offs.
            for (int step = 0; step < 16; ++step) {
                const double f = 0.5 - k * (std::atan(t) - 0.01 * t) - d;
                if (std::fabs(f) <= 1e-7) break;
                double g = k * (0.01 - 1 / (1 + t * t));
                // the density vanishes at the cut-off: never step by more than 2000 times f
                if (std::fabs(g) < 0.0005) g = g < 0 ? -0.0005 : 0.0005;
                t = std::clamp(t - f / g, -XTHRESHREL, XTHRESHREL);
            }
            return c * (xoff - t);
        }
        // The derivative of mode 0 by the half-width c; mode 4 is the one by xoff. Both are 0
        // beyond the cut-offs, where the partiality is flat.
        case 3:
            if (std::fabs(y) >= XTHRESHREL) return 0.0;
            return -k * (x / (c * c)) * (1 / (1 + y * y) - 0.01);
        case 4:
            if (std::fabs(y) >= XTHRESHREL) return 0.0;
            return -k * (1 / (1 + y * y) - 0.01);
        default:
            return 0.0;
    }
}

// Lays the scan bins around offset 0, the first centred at -0.75 spot sizes, and sets both
// half-widths from the spot size.
void Models::zInitPartiality(const double& spotsize, const double& w, const double& /*width*/) {
    m_zbin_delta = spotsize * 0.10714285714285714;
    const double c = spotsize * ZINITHALFWIDTH;
    m_hw_u = m_hw_l = c;
    m_var_u = m_var_l = 0.1 * c;
    for (int j = 0; j < NZBINS; ++j) {
        m_avz[j] = m_zbin_delta * (j - ZMIDBIN);
        // Each bin starts on the model curve with weight w and a count of 1, so that zUpdateBin
        // averages observations into it instead of replacing it, and bins without observations
        // still steer the fit.
        m_avi[j] = zFPeakPartiality(c, 0.0, m_avz[j], 0);
        m_w[j] = w;
        m_n[j] = 1;
    }
}

int Models::zBin(const float& z) const {
    // The added 7.5 is the middle bin plus half a bin, so z goes to the nearest centre: with bins
    // of 0.1, z = 0.26 gives 10.1 and bin 10, centred at 0.3.
    const double q = std::floor((1.0 / m_zbin_delta) * z + 7.5);
    if (!(q > 0)) return 0;  // NaN included
    // Offsets past the last bin are collected in it. The limit is applied before the conversion,
    // because a double too large for int has no defined result.
    if (q > NZBINS - 1) return NZBINS - 1;
    return static_cast<int>(q);
}

// Returns whether the observation was taken. A weight that is not positive, NaN included, is
// refused, since the running means divide by the sum of weights.
bool Models::zAdd(const double& z, const double& relInt, const double& w, const double& maxDif) {
    if (!(w > 0)) return false;
    const float zf = static_cast<float>(z);
    return zUpdateBin(zBin(zf), zf, static_cast<float>(relInt), static_cast<float>(w),
                      static_cast<float>(maxDif));
}

bool Models::zUpdateBin(int ibin, const float& z, const float& relInt, const float& w,
                        const float& maxDif) {
    if (ibin < 0 || ibin >= NZBINS) return false;
    // The first observation of an empty bin sets it outright, without the maxDif test, as there is
    // no mean to compare with yet.
    if (m_n[ibin] <= 0) {
        m_n[ibin] = 1;
        m_avz[ibin] = z;
        m_avi[ibin] = relInt;
        m_w[ibin] = w;
        return true;
    }
    // An observation too far from the bin's mean is refused and leaves the bin as it was; a maxDif
    // of 0 or less turns the test off.
    if (maxDif > 0 && std::fabs(relInt - m_avi[ibin]) > maxDif) return false;
    m_n[ibin] += 1;
    const double wsum = m_w[ibin] + w;
    // A running weighted mean: a bin at 0.5 with weight 3 that takes 0.7 with weight 1 moves to
    // 0.5 + 0.2 / 4 = 0.55.
    m_avz[ibin] += w * (z - m_avz[ibin]) / wsum;
    m_avi[ibin] += w * (relInt - m_avi[ibin]) / wsum;
    m_w[ibin] = wsum;
    return true;
}

// Called by the least-squares solver with trial parameters: lower half-width, upper half-width and
// offset. It forms the weighted sum of squares in m_f, the gradient vector in m_lhs and the normal
// matrix in m_rhs, all started from zero on each call.
int zPartialityLS_FG(xrayc::MthLSPar* pMthLSPar, int /*kount*/, std::string* /*errstr*/,
                     void* userstuff) {
    auto* user = static_cast<LSUserStruct*>(userstuff);
    const Models& m = *user->pModels;
    xrayc::MthLSPar& p = *pMthLSPar;
    const double cl = p.m_par.az(0), cu = p.m_par.az(1), xoff = p.m_par.az(2);
    p.m_rhs = 0.0;
    p.m_lhs = 0.0;
    p.m_f = 0;
    int npts = 0;
    for (int j = 0; j < Models::NZBINS; ++j) {
        // Empty bins, and those whose mean lies at or beyond 0 or 1, take no part and do not count
        // towards the degrees of freedom.
        if (m.m_n[j] <= 0 || !(m.m_avi[j] > 0 && m.m_avi[j] < 1)) continue;
        ++npts;
        const double x = m.m_avz[j];
        const bool upper = x >= 0;
        const double c = upper ? cu : cl;
        const double F = zFPeakPartiality(c, xoff, x, 0);
        const double dc = zFPeakPartiality(c, xoff, x, 3);
        // A bin depends on the half-width of its own side only, so the other derivative is 0; the
        // offset is shared and ties the two sides together.
        const double g[3] = {upper ? 0.0 : dc, upper ? dc : 0.0, zFPeakPartiality(c, xoff, x, 4)};
        const double r = m.m_avi[j] - F;
        const double w = m.m_w[j];
        p.m_f += w * r * r;
        for (int k = 0; k < 3; ++k) {
            p.m_lhs.az(k) += w * r * g[k];
            for (int i = 0; i < 3; ++i) p.m_rhs.az(k, i) += w * g[k] * g[i];
        }
    }
    user->npts = npts;
    return 0;
}

// Fits the two half-widths and the offset to the scan bins. The stored model is replaced only
// after the solver has succeeded.
void Models::zLSFitPartiality() {
    xrayc::MthLSPar p(3);
    // The fit starts from the present half-widths, but from no less than one bin, and from offset
    // 0 whatever the last fit found.
    p.m_par.az(0) = std::max(m_hw_l, m_zbin_delta);
    p.m_par.az(1) = std::max(m_hw_u, m_zbin_delta);
    p.m_par.az(2) = 0;
    LSUserStruct user{0, this};
    int kount = 0;
    std::string errstr;
    const int status = xrayc::mthLSMarqSVD(&p, 0.01, 0.00025, 12, 1e-6, zPartialityLS_FG, &user,
                                           &kount, &errstr, 0, nullptr);
    // With any status other than 0 or 1 the former parameters and variances stay in force.
    if (status != 0 && status != 1) return;
    const int nfree = std::max(user.npts - 3, 1);
    const double r = std::sqrt(p.m_f / nfree);
    // Scatter beyond the weights enlarges the variances, but a good fit never shrinks them. With
    // 15 bins and a sum of squares of 48, r = sqrt(48 / 12) = 2 doubles them.
    const double Q = r > 1 ? r : 1.0;
    m_hw_l = p.m_par.az(0);
    m_hw_u = p.m_par.az(1);
    m_xoff = p.m_par.az(2);
    m_var_l = Q * p.m_rhs.az(0, 0);
    m_var_u = Q * p.m_rhs.az(1, 1);
    m_var_xoff = Q * p.m_rhs.az(2, 2);
    // The partiality at scan offset 0, where zZ changes from the lower to the upper half-width. At
    // x = 0 the half-width drops out, so either side gives the same value.
    m_roff = zFPeakPartiality(m_hw_l, m_xoff, 0.0, 0);
}

// Turns a relative intensity into a scan offset, from the observed bins where they bracket it and
// otherwise from the fitted curve. With var it also gives the variance of that offset.
double Models::zZ(const double& relI, const double& varI, double* var) const {
    const double r = std::clamp(relI, 0.0, 1.0);
    const bool below = m_roff > r;
    const double c = below ? m_hw_l : m_hw_u;
    const double varc = below ? m_var_l : m_var_u;
    // The step for the numerical derivative leads away from the nearer end of the range, so that r
    // = 0 is compared with 0.001 and r = 1 with 0.999.
    const double s = below ? 0.001 : -0.001;
    const double z1 = zFPeakPartiality(c, m_xoff, r, 2);
    // Finite differences by half-width and partiality; both carry a reversed sign, which the
    // squares in the variance remove.
    const double dc = 1000 * (z1 - zFPeakPartiality(c + 0.001, m_xoff, r, 2));
    const double dr = (z1 - zFPeakPartiality(c, m_xoff, r + s, 2)) / s;
    if (var != nullptr) *var = m_var_xoff + dc * dc * varc + dr * dr * varI;

    // Finds the first occupied bin whose mean is not below relI, and the last occupied one before
    // it; empty bins are stepped over.
    int lo = -1, hi = -1;
    for (int j = 0; j < NZBINS; ++j) {
        if (m_n[j] <= 0) continue;
        if (m_avi[j] < relI) {
            lo = j;
        } else {
            hi = j;
            break;
        }
    }
    if (lo < 0 || hi < 0 || m_w[lo] <= 0 || m_w[hi] <= 0) return z1;
    // The search leaves the lower mean below relI and the upper one at or above it, so S is
    // positive.
    const double a = relI - m_avi[lo], b = m_avi[hi] - relI, S = a + b;
    // Linear interpolation between the two bins: means 0.4 at -0.05 and 0.6 at 0.05 with relI =
    // 0.55 give (0.15 * 0.05 - 0.05 * 0.05) / 0.2 = 0.025.
    const double z2 = (a * m_avz[hi] + b * m_avz[lo]) / S;
    if (var != nullptr)
        *var = dr * dr * varI + (m_avz[lo] * m_avz[lo] / m_w[hi] + m_avz[hi] * m_avz[hi] / m_w[lo] +
                                 (1 / m_w[hi] + 1 / m_w[lo]) * z2 * z2) /
                                    (S * S);
    return z2;
}

double Models::zMosaic(const double& /*zdefault*/) const {
    // Each half-width is multiplied by the other's variance, which amounts to inverse-variance
    // weighting. Upper 0.05 with variance 0.01 and lower 0.07 with 0.03 average to 0.055, nearer
    // the better known one. Without two positive variances the plain mean is used.
    if (m_var_l > 0 && m_var_u > 0)
        return ZMOSAIC * (m_hw_u * m_var_l + m_hw_l * m_var_u) / (m_var_l + m_var_u);
    return ZMOSAIC * (m_hw_u + m_hw_l) / 2;
}

float Models::zSmoothedMosaic(int iCorLen, const float& zdefault) const {
    // The average belongs to the module and not to this object, so all Models objects feed the
    // same one, and this const method changes it.
    float& av = s_mprf.mosaicAverage;
    // A correlation length of 0 or less reads the average without adding to it.
    if (iCorLen <= 0) return av;
    // The new value enters with weight 1 / iCorLen: with length 10, an average of 0.5 and a new
    // 0.7 give 0.52; a length of 1 keeps just the new value.
    av =
        static_cast<float>(((iCorLen - 1) * static_cast<double>(av) + zMosaic(zdefault)) / iCorLen);
    return av;
}
