// Fine-sampled profiles and the reconstruction of topped peaks. The module's state is the one
// SprfState record below: the per-thread-index models at the current spot.
#include "profiles/sprf_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

namespace {

// Accumulates intensities on a fine three-dimensional grid, by trilinear puts or by adding whole
// profiles, and uses such a grid as the model from which saturated pixels are estimated. A profile
// must be sized before it can take data; from then on its intensity and weight cubes share one
// linear order, z fastest, then y, then x, which the index arithmetic throughout relies on. The
// topped-peak path starts in tprFitPeak, which sharpens the model into per-thread scratch, classes
// the pixels around the topped ones and hands each affected section to tprFitZSection. That runs a
// least-squares fit through a callback and stores the reconstructed pixels, which tprFitPeak then
// looks up again for the spot's totals.
const char* const Facility = "PROF";
const int FacilityNumber = 2017;
const int DbgLevel = 2;

class SprfErr : public xrayc::XCErr {
  public:
    SprfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class SprfErrSize : public SprfErr {
  public:
    SprfErrSize(int line, const std::string& what)
        : SprfErr(4, line, "Fine profile sizes do not match: ") {
        appMessage(what);
    }
};

class SprfErrInstance : public SprfErr {
  public:
    explicit SprfErrInstance(int line)
        : SprfErr(5, line, "Fine model profile asked for a thread outside the pool") {}
};

const float kEps = 1.1920928955078125e-07f;

// Compares the half-widths only. Two profiles without a grid also compare equal, so callers that
// go on to index the data test hasGrid as well.
bool sameHalves(const SProfile& a, const SProfile& b) {
    return a.m_profzhalf == b.m_profzhalf && a.m_profyhalf == b.m_profyhalf &&
           a.m_profxhalf == b.m_profxhalf;
}

bool hasGrid(const SProfile& p) {
    return p.m_Isum.nDimen() == 3 && p.m_Isum.nEl() > 0;
}

// Weights of the fit by distance class to the nearest topped pixel.
const double kClassWeight[5] = {1.0, 5.0, 2.5, 7.5, 1.5};

// Turns a squared pixel distance within a 5 x 5 neighbourhood into an index of kClassWeight: 1 is
// a direct neighbour, 2 a diagonal one, 4 two steps along an axis, 5 a step of (1, 2). The far
// corners, with 8, fall to class 0 and keep the plain weight of 1.
int classOf(int d2) {
    switch (d2) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 4:
            return 3;
        case 5:
            return 4;
        default:
            return 0;
    }
}

// Scratch of the peak fit, one per pool thread: the deconvolved model, the smoothing
// scratch and the least-squares problem.
struct FitRec {
    SProfile deconvolved;
    SProfile scratch;
    // Kept apart from scratch so that a direct call of deconvolveXY does not overwrite the members
    // tprFitPeak works with.
    SProfile smoothing;  // of deconvolveXY on its own
    xrayc::MthLSPar ls{8};
    std::vector<int> sections;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<FitRec> fitRecs;

// Copies size, contents and scalars of src into dst, keeping dst's storage when it fits.
void copyInto(const SProfile& src, SProfile* dst) {
    if (&src == dst) return;
    dst->m_Isum.assign(src.m_Isum);
    dst->m_wsum.assign(src.m_wsum);
    dst->m_wtot = src.m_wtot;
    dst->m_xdecimation = src.m_xdecimation;
    dst->m_ydecimation = src.m_ydecimation;
    dst->m_zdecimation = src.m_zdecimation;
    dst->m_profzhalf = src.m_profzhalf;
    dst->m_profyhalf = src.m_profyhalf;
    dst->m_profxhalf = src.m_profxhalf;
}

// Inverts the smoothing by repeated correction: out starts as a copy of in, is smoothed into
// scratch, and gets 0.75 of the remaining difference added, section by section. The three profiles
// must be distinct objects, because in stays the target of every pass while the other two are
// overwritten.
void deconvolveInto(const SProfile& in, SProfile* out, SProfile* scratch) {
    copyInto(in, out);
    // Gives scratch the grid of in; convolveXY throws when source and target sizes differ.
    copyInto(in, scratch);
    if (!hasGrid(in)) return;
    const int nz = in.profzdim(), ny = in.profydim(), nx = in.profxdim();
    const int zh = in.m_profzhalf;
    float* od = out->m_Isum.data();
    const float* sd = scratch->m_Isum.data();
    const float* sw = scratch->m_wsum.data();
    for (int z = -zh; z <= zh; ++z) {
        const int iz = z + zh;
        // Bounds the work at 20 corrections per section when the difference does not settle.
        for (int it = 0; it < 20; ++it) {
            out->convolveXY(z, scratch);
            double chisqr = 0;
            // Starting at iz and stepping by nz visits every (y, x) of one section, as z is the
            // fastest index.
            for (int k = iz; k < nz * ny * nx; k += nz) {
                const double o = in.value(k);
                const double c = sw[k] > 0 ? sd[k] / sw[k] : 0.0;
                chisqr += (o - c) * (o - c);
            }
            // The mean squared difference per grid point decides, in absolute intensity units: a 9
            // x 9 section stops once its squared differences add up to 81 or less.
            if (chisqr / (nx * ny) <= 1.0) break;
            for (int k = iz; k < nz * ny * nx; k += nz) {
                const float c = sw[k] > 0 ? sd[k] / sw[k] : 0.0f;
                od[k] += 0.75f * (in.value(k) - c);
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- shape

SProfile::SProfile()
    : m_wtot(0),
      m_xdecimation(0),
      m_ydecimation(0),
      m_zdecimation(0),
      m_profzhalf(0),
      m_profyhalf(0),
      m_profxhalf(0) {
    reSize(1, 1, 1);  // below the minimum: stays empty
}

SProfile& SProfile::operator=(const SProfile& p) {
    copyInto(p, this);
    return *this;
}

// Sizes both cubes together and derives the decimations, the factors from standard to fine
// positions. Asking for the current size returns early with the data intact, so a caller that
// needs an empty profile must call clear() itself, as sprfDup does.
void SProfile::reSize(int nzhalf, int nyhalf, int nxhalf) {
    if (nzhalf < 2 || nyhalf < 2 || nxhalf < 2) return;
    if (nzhalf == m_profzhalf && nyhalf == m_profyhalf && nxhalf == m_profxhalf && hasGrid(*this))
        return;
    // The negative origins let the cubes be addressed with signed offsets, (0, 0, 0) being the
    // central grid point, while az() and data() take the linear position from 0.
    m_Isum.resize(2 * nzhalf + 1, 2 * nyhalf + 1, 2 * nxhalf + 1, -nzhalf, -nyhalf, -nxhalf);
    m_wsum.resize(2 * nzhalf + 1, 2 * nyhalf + 1, 2 * nxhalf + 1, -nzhalf, -nyhalf, -nxhalf);
    clear();
    m_profzhalf = nzhalf;
    m_profyhalf = nyhalf;
    m_profxhalf = nxhalf;
    // the fine width without its two-point pad on each side over the standard box's width
    m_xdecimation = static_cast<float>(2 * nxhalf - 3) / (2 * Profile::m_dfltxhalf + 1);
    m_ydecimation = static_cast<float>(2 * nyhalf - 3) / (2 * Profile::m_dfltyhalf + 1);
    m_zdecimation = static_cast<float>(2 * nzhalf - 3) / (2 * Profile::m_dfltzhalf + 1);
}

void SProfile::reSize(xrayc::DVector spotSizePPD, double dAbsWidth) {
    const int o = spotSizePPD.origin();
    // the spot size rounded up, less a tolerance of 0.1
    int n[3];
    n[0] = xrayc::fpRoundInt(spotSizePPD(o) - 0.1 + 0.499999985);
    n[1] = xrayc::fpRoundInt(spotSizePPD(o + 1) - 0.1 + 0.499999985);
    // A frame width of practically zero cannot divide the spot size, so z falls back to one frame,
    // which gives the smallest half-width of 2.
    n[2] = dAbsWidth <= 2.220446049250313e-16
               ? 1
               : xrayc::fpRoundInt(spotSizePPD(o + 2) / dAbsWidth - 0.1 + 0.499999985);
    for (int& k : n)
        if (k % 2 == 0) ++k;
    reSize(n[2] / 2 + 2, n[1] / 2 + 2, n[0] / 2 + 2);
}

// ---------------------------------------------------------------- measures

float SProfile::sum() const {
    long double s = 0;
    for (const float v : m_Isum) s += v;
    return static_cast<float>(s);
}

float SProfile::max() const {
    float m = -1e30f;
    bool any = false;
    const int n = m_Isum.nEl();
    const float* d = m_Isum.data();
    const float* w = m_wsum.data();
    for (int i = 0; i < n; ++i) {
        if (w[i] > kEps) {
            const float v = d[i] / w[i];
            if (!any || v > m) m = v;
            any = true;
        }
    }
    return m;
}

// Averages the coordinates with value() as the weight, rounds to the nearest grid point and clamps
// it into the box, since negative values can push the average outside. A total not above kEps
// leaves the central point as the answer; a profile without a grid returns position 0.
int SProfile::center(int* izc, int* iyc, int* ixc) const {
    *izc = *iyc = *ixc = 0;
    if (!hasGrid(*this)) return 0;
    double s = 0, sz = 0, sy = 0, sx = 0;
    int i = 0;
    for (int x = -m_profxhalf; x <= m_profxhalf; ++x)
        for (int y = -m_profyhalf; y <= m_profyhalf; ++y)
            for (int z = -m_profzhalf; z <= m_profzhalf; ++z, ++i) {
                if (!(m_wsum.az(i) > 0)) continue;
                const double v = value(i);
                s += v;
                sz += v * z;
                sy += v * y;
                sx += v * x;
            }
    if (s > kEps) {
        *izc = std::clamp(xrayc::fpRoundInt(sz / s), -m_profzhalf, m_profzhalf);
        *iyc = std::clamp(xrayc::fpRoundInt(sy / s), -m_profyhalf, m_profyhalf);
        *ixc = std::clamp(xrayc::fpRoundInt(static_cast<float>(sx / s)), -m_profxhalf, m_profxhalf);
    }
    return (*izc + m_profzhalf) +
           profzdim() * ((*iyc + m_profyhalf) + profydim() * (*ixc + m_profxhalf));
}

// Leaves the weights alone and does nothing when the sum is not above kEps, which includes a sum
// that is not a number.
void SProfile::norm() {
    const float s = sum();
    if (!(s > kEps)) return;
    const float f = 10000.0f / s;
    for (float& v : m_Isum) v *= f;
}

// Shifts p so that its centroid falls on this profile's central point, then adds it point by
// point. With the centroid at x = 1, the receiving x = 0 takes the source x = 1. For a source sum
// of 2500 and weight 1 the factor is 4.
void SProfile::add(const SProfile& p, float weight) {
    const float s = p.sum();
    // Tested before the sizes, so an empty profile adds nothing and does not throw, whatever its
    // dimensions.
    if (!(s > kEps)) return;
    if (!hasGrid(*this) || p.m_profzhalf < m_profzhalf || p.m_profyhalf < m_profyhalf ||
        p.m_profxhalf < m_profxhalf)
        throw SprfErrSize(__LINE__, "the added profile is smaller than the receiving one");
    int izc, iyc, ixc;
    p.center(&izc, &iyc, &ixc);
    const float f = weight * 10000.0f / s;
    for (int x = -m_profxhalf; x <= m_profxhalf; ++x) {
        const int sx = x + ixc;
        if (sx < -m_profxhalf || sx > m_profxhalf) continue;
        for (int y = -m_profyhalf; y <= m_profyhalf; ++y) {
            const int sy = y + iyc;
            if (sy < -m_profyhalf || sy > m_profyhalf) continue;
            for (int z = -m_profzhalf; z <= m_profzhalf; ++z) {
                const int sz = z + izc;
                if (sz < -m_profzhalf || sz > m_profzhalf) continue;
                // Source points without data must not raise the receiving weight, or they would
                // pull the averaged value down.
                if (!(p.m_wsum(sz, sy, sx) > kEps)) continue;
                m_Isum(z, y, x) += f * p.m_Isum(sz, sy, sx);
                float& w = m_wsum(z, y, x);
                m_wtot += 1 - w;
                w += 1;
            }
        }
    }
}

// ---------------------------------------------------------------- put and interpolate

bool SProfile::putS(bool, float sz, float sy, float sx, float pval) {
    // far outside (or no number): refused before any index is formed
    if (!(std::fabs(sx) <= m_profxhalf + 1 && std::fabs(sy) <= m_profyhalf + 1 &&
          std::fabs(sz) <= m_profzhalf + 1))
        return false;
    const int ix0 = xrayc::fpFloorInt(sx), iy0 = xrayc::fpFloorInt(sy), iz0 = xrayc::fpFloorInt(sz);
    // the upper face has no upper neighbour: refused
    if (ix0 < -m_profxhalf || ix0 >= m_profxhalf || iy0 < -m_profyhalf || iy0 >= m_profyhalf ||
        iz0 < -m_profzhalf || iz0 >= m_profzhalf)
        return false;
    const float fx = sx - ix0, fy = sy - iy0, fz = sz - iz0;
    const int nz = profzdim(), ny = profydim();
    const int base = (iz0 + m_profzhalf) + nz * ((iy0 + m_profyhalf) + ny * (ix0 + m_profxhalf));
    float* d = m_Isum.data();
    float* w = m_wsum.data();
    for (int c = 0; c < 2; ++c) {
        const float wx = c ? fx : 1.0f - fx;
        for (int b = 0; b < 2; ++b) {
            const float wxy = wx * (b ? fy : 1.0f - fy);
            const int i = base + nz * (b + ny * c);
            // The z neighbour is the next element in storage, so each (x, y) corner handles a
            // pair.
            d[i] += (1.0f - fz) * wxy * pval;
            d[i + 1] += fz * wxy * pval;
            // Set to 1 rather than increased: value() then returns the accumulated intensity
            // itself, and interpS can skip its division.
            w[i] = 1.0f;
            w[i + 1] = 1.0f;
        }
    }
    m_wtot += 8;
    return true;
}

// In the 2D case everything goes to section 0, whatever pz is.
bool SProfile::putP(bool b2D, float pz, float py, float px, float pval) {
    return putS(b2D, b2D ? 0.0f : m_zdecimation * pz, m_ydecimation * py, m_xdecimation * px, pval);
}

// ---------------------------------------------------------------- smoothing

void SProfile::convolveXY(int izsec, SProfile* convolved) const {
    if (!sameHalves(*this, *convolved) || !hasGrid(*this) || !hasGrid(*convolved))
        throw SprfErrSize(__LINE__, "the smoothing target differs from the source");
    if (izsec < -m_profzhalf || izsec > m_profzhalf)
        throw SprfErrSize(__LINE__, "the section lies outside the profile");
    const int nz = profzdim(), ny = profydim(), nx = profxdim();
    const int iz = izsec + m_profzhalf;
    float* cd = convolved->m_Isum.data();
    float* cw = convolved->m_wsum.data();
    // A weight of 1 makes the smoothed sums readable as values without further division.
    for (int k = iz; k < nz * ny * nx; k += nz) {
        cd[k] = 0;
        cw[k] = 1;
    }
    // the outer product of (1/8, 3/4, 1/8) with itself
    static const float kW[3] = {0.125f, 0.75f, 0.125f};
    // The outermost ring does not spread its own values, so every write at offsets of -1 to 1
    // stays inside the section. The nine weights add up to 1: 0.5625 in the middle, 0.09375 for
    // each side and 0.015625 for each corner.
    for (int ix = 1; ix < nx - 1; ++ix)
        for (int iy = 1; iy < ny - 1; ++iy) {
            const int i = iz + nz * (iy + ny * ix);
            const float v = value(i);
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    cd[i + nz * (dy + ny * dx)] += kW[dx + 1] * kW[dy + 1] * v;
        }
}

int SProfile::deconvolveXY(SProfile* deconvolved) const {
    deconvolveInto(*this, deconvolved, &fitRecs.mine().smoothing);
    return 0;
}

// Fills every point of po by sampling pi at the point less the shift, so with dx = 1 what lay at x
// = 0 in pi appears at x = 1. The two must be distinct, as po is cleared before pi is sampled.
void sprfDup(const SProfile& pi, SProfile* po, float scale, float dz, float dy, float dx) {
    po->reSize(pi);
    // reSize ignores half-widths below 2, so a pi without a grid leaves po as it was; this test
    // catches that.
    if (!sameHalves(pi, *po) || !hasGrid(pi))
        throw SprfErrSize(__LINE__, "the profile to copy has no grid");
    po->clear();
    int i = 0;
    for (int x = -po->m_profxhalf; x <= po->m_profxhalf; ++x)
        for (int y = -po->m_profyhalf; y <= po->m_profyhalf; ++y)
            for (int z = -po->m_profzhalf; z <= po->m_profzhalf; ++z, ++i) {
                const float sz = z - dz, sy = y - dy, sx = x - dx;
                // Points whose source lies outside pi keep weight 0 and so count as having no
                // data, not as a measured zero.
                if (std::fabs(sz) > pi.m_profzhalf || std::fabs(sy) > pi.m_profyhalf ||
                    std::fabs(sx) > pi.m_profxhalf)
                    continue;
                float v = 0;
                pi.interpS(sz, sy, sx, &v);
                po->m_Isum.az(i) = scale * v;
                po->m_wsum.az(i) = 1;
                po->m_wtot += 1;
            }
}

// ---------------------------------------------------------------- listing

int SProfile::print(const std::string& title, PPUTLINEFUNC putline, int iLineSize,
                    float scale) const {
    int rc = 0;
    if (!title.empty() && (rc = putline(title)) != 0) return rc;
    const float mx = max();
    std::ostringstream os;
    os << "Sum = " << sum() << ";   Maximum = " << mx;
    if ((rc = putline(os.str())) != 0) return rc;
    const float m = mx != 0 ? mx : 1.0f;
    const int nz = profzdim(), ny = profydim(), nx = profxdim();
    if (!hasGrid(*this)) return 0;
    // A section takes three characters per column plus a gap of two: with 9 columns that is 29, so
    // a line of 132 holds 4 sections. At least one is printed, even if the line gets longer.
    const int k = std::max(1, iLineSize / (3 * nx + 2));
    const float* d = m_Isum.data();
    const float* w = m_wsum.data();
    char num[16];
    for (int z0 = 0; z0 < nz; z0 += k) {
        const int z1 = std::min(z0 + k, nz) - 1;
        if ((rc = putline("!" + title + ": Section " + std::to_string(z0 + 1) + "->" +
                          std::to_string(z1 + 1))) != 0)
            return rc;
        for (int iy = 0; iy < ny; ++iy) {
            std::string line;
            for (int iz = z0; iz <= z1; ++iz) {
                for (int ix = 0; ix < nx; ++ix) {
                    const int i = iz + nz * (iy + ny * ix);
                    if (w[i] < kEps) {
                        line += "  +";
                        continue;
                    }
                    const float v = w[i] > kEps ? d[i] / w[i] : d[i];
                    // Dividing by the magnitude keeps the signs when the maximum itself is
                    // negative, and the clamp keeps the conversion to int and the length of num
                    // within bounds.
                    const double sv = std::clamp(double(v) * scale / std::fabs(m), -1.0e9, 1.0e9);
                    // The floor of -98 keeps negative numbers within the three-character column.
                    std::snprintf(num, sizeof num, "%3d", std::max(-98, xrayc::fpRoundInt(sv)));
                    line += num;
                }
                line += "  ";
            }
            if ((rc = putline(line)) != 0) return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- per-thread models

namespace {

constexpr int kSlots = static_cast<int>(xrayc::XCPerThread<SProfile>::kSlots);

// The module's state: the model at the current spot of each pool thread index, made on first
// use and kept for the process, so that a pool made again with more threads finds a model for
// each of them. A slot is made either by its own thread or by the main thread while the pool
// is idle (the prime step); written only by sprfModelAtCurrentSpotXY.
struct SprfState {
    std::unique_ptr<SProfile> models[kSlots];
};
constinit SprfState s_sprf;

}  // namespace

// Takes no lock, so it depends on the rule stated at SprfState about who may make a slot. The
// pointer stays valid because a filled slot is not replaced. A new model has no grid and refuses
// puts and interpolation until it is resized.
SProfile* sprfModelAtCurrentSpotXY(int iInstance) {
    if (iInstance < 0 || iInstance >= kSlots) throw SprfErrInstance(__LINE__);
    std::unique_ptr<SProfile>& slot = s_sprf.models[iInstance];
    if (!slot) slot = std::make_unique<SProfile>();
    return slot.get();
}

// ---------------------------------------------------------------- topped-peak fit

double sprfFScaledModelZSec(float sz, float sy, float sx, const double* p, const SProfile& pmodel,
                            double* g) {
    const float xs = static_cast<float>(sx >= 0 ? p[1] : p[6]);
    const float ys = static_cast<float>(sy >= 0 ? p[2] : p[7]);
    const float dx = static_cast<float>(p[3]), dy = static_cast<float>(p[4]);
    const float sxp = xs * sx + dx, syp = ys * sy + dy, szp = sz + static_cast<float>(p[5]);
    float m = 0;
    pmodel.interpS(szp, syp, sxp, &m);
    if (g != nullptr) {
        // a probe outside the box gives no change
        auto probe = [&](float z, float y, float x) {
            float v = 0;
            return pmodel.interpS(z, y, x, &v) ? v : m;
        };
        const double mx = probe(szp, syp, (xs - 0.05f) * sx + dx);
        const double my = probe(szp, (ys - 0.05f) * sy + dy, sxp);
        // Difference quotient for a step of -0.05 in the stretch, hence the factor -20. With a
        // stretch of 1 and sx = 2 the probe samples 0.1 grid points nearer the origin.
        const double gxs = (mx - m) * p[0] * -20.0, gys = (my - m) * p[0] * -20.0;
        g[1] = sx >= 0 ? gxs : 0.0;
        // A point depends on the stretch of its own side only, so the other side's derivative is
        // exactly zero.
        g[6] = sx >= 0 ? 0.0 : gxs;
        g[2] = sy >= 0 ? gys : 0.0;
        g[7] = sy >= 0 ? 0.0 : gys;
        // Steps against the sign of the position, towards the middle of the grid, where a probe is
        // less likely to leave the box.
        const float ddx = sx >= 0 ? -0.2f : 0.2f, ddy = sy >= 0 ? -0.2f : 0.2f;
        g[3] = (probe(szp, syp, sxp + ddx) - m) * p[0] / ddx;
        g[4] = (probe(szp, syp + ddy, sxp) - m) * p[0] / ddy;
        g[0] = m;
        // The z shift gets no derivative, so its row and column of the normal matrix stay zero.
        g[5] = 0;
    }
    return p[0] * m;
}

// Evaluates the section's unsaturated points at the current parameters and builds the weighted
// normal equations. Here m_lhs holds the residual vector and m_rhs the matrix, filled in full.
// Totals must be zeroed on entry because each call starts a new evaluation.
int sprfTprFitZSec_FG(xrayc::MthLSPar* problem, int kount, std::string*, void* userstuff) {
    auto* u = static_cast<LSUserStruct*>(userstuff);
    problem->m_lhs = 0.0;
    problem->m_rhs = 0.0;
    problem->m_f = 0;
    const double* par = problem->m_par.data();
    double* lhs = problem->m_lhs.data();
    double* rhs = problem->m_rhs.data();  // column by column, 8 x 8
    double g[8];
    int n = 0;
    for (const SPrfTprPoint& q : *u->pData) {
        // Topped pixels carry no usable intensity, so they must not pull on the fit.
        if (q.m_iz != u->iz || q.m_isTopped) continue;
        const double f = sprfFScaledModelZSec(q.m_sz, q.m_sy, q.m_sx, par, *u->pModel, g);
        const double w = kClassWeight[std::clamp<int>(q.m_class, 0, 4)];
        const double r = q.m_I - f;
        problem->m_f += w * r * r;
        for (int i = 0; i < 8; ++i) {
            lhs[i] += w * r * g[i];
            for (int k = 0; k < 8; ++k) rhs[i + 8 * k] += w * g[i] * g[k];
        }
        ++n;
    }
    // The misfit at the starting parameters is what tprFitZSection later measures the improvement
    // against.
    if (kount == 0) u->chisqr0 = problem->m_f;
    u->chisqr = problem->m_f;
    u->npts = n;
    return 0;
}

// Places the model over the topped pixels, refines it against the unsaturated ones and evaluates
// it at the topped positions. The points in v are only read; reconstructed values go into copies
// in p->m_topped. Returns -1 with p reset if the section has no topped point or the model does not
// overlap the rest.
int SProfile::tprFitZSection(int izsec, const std::vector<SPrfTprPoint>& v, float threshold,
                             const SProfile& deconvolved, SPrfTprFitZSec* p) const {
    float fMax = -1e30f;
    int ntopped = 0;
    double xt = 0, yt = 0;
    for (const SPrfTprPoint& q : v) {
        if (q.m_iz != izsec) continue;
        if (q.m_isTopped) {
            ++ntopped;
            xt += q.m_sx;
            yt += q.m_sy;
        } else {
            fMax = std::max(fMax, q.m_I);
        }
    }
    if (v.size() < 9 || ntopped == 0) {
        p->clear();
        return -1;
    }
    xt /= ntopped;
    yt /= ntopped;
    // the model's centre of mass (weights m^2) over the section's points
    double sw = 0, xm = 0, ym = 0;
    for (const SPrfTprPoint& q : v) {
        if (q.m_iz != izsec) continue;
        float m = 0;
        if (!deconvolved.interpS(q.m_sz, q.m_sy, q.m_sx, &m) || !(m > 0)) continue;
        // Squaring the model value lets the peak dominate over the broad tails.
        const double w = double(m) * m;
        sw += w;
        xm += w * q.m_sx;
        ym += w * q.m_sy;
    }
    if (sw > kEps) {
        xm /= sw;
        ym /= sw;
    } else {
        xm = ym = 0;
    }
    // The offset from the model's centre to that of the topped pixels. With centres at 0.5 and 1.5
    // it is 1, and the starting shift of -1 makes the point at 1.5 sample the model at 0.5.
    const float sx0 = static_cast<float>(xt - xm), sy0 = static_cast<float>(yt - ym);
    double psum = 0;
    float mmax = 0;
    for (const SPrfTprPoint& q : v) {
        if (q.m_iz != izsec || q.m_isTopped) continue;
        float m = 0;
        deconvolved.interpS(q.m_sz, q.m_sy - sy0, q.m_sx - sx0, &m);
        psum += m;
        mmax = std::max(mmax, m);
    }
    // Also ends the case where every pixel of the section is topped. Past this point mmax is above
    // zero and can divide fMax.
    if (psum < kEps) {
        p->clear();
        return -1;
    }

    xrayc::MthLSPar& ls = fitRecs.mine().ls;
    ls.setSize(8);
    // The order follows the eight parameters of sprfFScaledModelZSec: the scale brings the model's
    // maximum to the brightest unsaturated pixel, and the stretches start at 1.
    const double start[8] = {fMax / mmax, 1, 1, -sx0, -sy0, 0, 1, 1};
    for (int k = 0; k < 8; ++k) ls.m_par.az(k) = start[k];
    LSUserStruct user{&deconvolved, &v, 0, 0, fMax, 0, izsec};
    int kount = 0, nfiltered = 0;
    std::string errstr;
    const int status = xrayc::mthLSMarqSVD(&ls, 0.5, 1e-5, 25, 1e-10, sprfTprFitZSec_FG, &user,
                                           &kount, &errstr, 0, &nfiltered);
    const double* par = ls.m_par.data();
    p->m_IScale = par[0];
    p->m_xscale = par[1];
    p->m_yscale = par[2];
    p->m_dx = par[3];
    p->m_dy = par[4];
    p->m_dz = par[5];
    p->m_xscminus = par[6];
    p->m_yscminus = par[7];
    // Eight parameters are taken off the number of points: 33 points divide by 25, and 9 or fewer
    // divide by 1.
    p->m_gof = std::sqrt(user.chisqr / std::max(user.npts - 8, 1));

    double toppedMin = 1e30;
    for (const SPrfTprPoint& q : v)
        if (q.m_iz == izsec && q.m_isTopped)
            toppedMin = std::min(
                toppedMin, sprfFScaledModelZSec(q.m_sz, q.m_sy, q.m_sx, par, deconvolved, nullptr));
    // the weakest topped pixel reaches the saturation level when that takes at most 2
    double s = threshold / toppedMin;
    // One factor lifts all topped pixels, keeping their proportions. With a threshold of 60000, a
    // weakest estimate of 40000 gives 1.5, 20000 would need 3 and is held at 2, and 70000 stays at
    // 1. The negated test also sends a quotient that is not a number to 1.
    if (!(s > 1)) s = 1;
    if (s > 2) s = 2;
    p->m_topped.clear();
    for (const SPrfTprPoint& q : v) {
        if (q.m_iz != izsec || !q.m_isTopped) continue;
        SPrfTprPoint t = q;
        t.m_ILS = static_cast<float>(
            s * sprfFScaledModelZSec(q.m_sz, q.m_sy, q.m_sx, par, deconvolved, nullptr));
        p->m_topped.push_back(t);
    }
    // A misfit reduced by at least a tenth counts as success whatever the solver reported, for
    // example from 1000 to 900; otherwise the solver's status stands.
    p->m_ls_err = user.chisqr <= 0.9 * user.chisqr0 ? 0 : status;
    return p->m_ls_err;
}

int SProfile::tprFitPeak(bool, const float*, std::vector<SPrfTprPoint>& v, float threshold,
                         SPrfTprFit* p) const {
    p->clear();
    // This early return leaves p without any section records, not even the closing one.
    if (v.size() < 9) {
        p->m_ls_err = -1;
        return -1;
    }
    FitRec& rec = fitRecs.mine();
    deconvolveInto(*this, &rec.deconvolved, &rec.scratch);

    std::vector<int>& sections = rec.sections;
    sections.clear();
    // Compares each topped point with every unsaturated one of its frame. Points must arrive with
    // class 0, as buildTprPoint and sprfToPoints leave them, because a lower class already present
    // is kept.
    for (const SPrfTprPoint& t : v) {
        if (!t.m_isTopped) continue;
        sections.push_back(t.m_iz);
        for (SPrfTprPoint& q : v) {
            if (q.m_isTopped || q.m_iz != t.m_iz) continue;
            const int dx = std::abs(q.m_ix - t.m_ix), dy = std::abs(q.m_iy - t.m_iy);
            if (dx > 2 || dy > 2) continue;
            const int c = classOf(dx * dx + dy * dy);
            // A pixel near several topped ones keeps the lowest class: a direct neighbour of one
            // that is diagonal to another stays in class 1.
            if (c != 0 && (q.m_class == 0 || c < q.m_class)) q.m_class = static_cast<int8_t>(c);
        }
    }
    // Sorted and made unique, so a frame with several topped pixels is fitted once and the records
    // come out in increasing z.
    std::sort(sections.begin(), sections.end());
    sections.erase(std::unique(sections.begin(), sections.end()), sections.end());

    int status = 0;
    SPrfTprFitZSec rz;
    for (const int z : sections) {
        rz.clear();
        const int r = tprFitZSection(z, v, threshold, rec.deconvolved, &rz);
        if (r != 0) status = r;
        // Set after the fit, since a failing section clears its record and with it the frame
        // number.
        rz.m_iz = z;
        p->m_zsec.push_back(rz);
    }
    rz.clear();
    // The closing record carries the spot's status under a frame number set apart from the fitted
    // ones. It is written even when no pixel was topped.
    rz.m_iz = -9999;
    rz.m_ls_err = status;
    p->m_zsec.push_back(rz);

    double maxClassed = -1, maxRecon = -1;
    for (const SPrfTprPoint& q : v) {
        ++p->m_nTot;
        if (!q.m_isTopped) {
            ++p->m_nObs;
            p->m_sumObs += q.m_I;
            p->m_sumTot += q.m_I;
            if (q.m_class != 0) maxClassed = std::max(maxClassed, double(q.m_I));
        } else {
            ++p->m_nTopped;
            float vr = 0;
            // A topped pixel without a reconstruction counts in the number of pixels but adds
            // nothing to the sums.
            if (sprfTprGetLSPixelValue(q.m_iz, q.m_iy, q.m_ix, *p, &vr) != 0) vr = 0;
            p->m_sumTot += vr;
            p->m_sumTopped += vr;
            maxRecon = std::max(maxRecon, double(vr));
        }
    }
    // The reconstructed share of the total: 300 out of 1200 gives 0.25. A total near zero gives 0
    // instead of a division.
    p->m_missingI = std::fabs(p->m_sumTot) <= kEps ? 0.0 : std::fabs(p->m_sumTopped / p->m_sumTot);
    p->m_missingV = p->m_nTot > 0 ? double(p->m_nTopped) / p->m_nTot : 0.0;
    const double den = std::max(maxClassed, maxRecon);
    // Compares the brightest classed neighbour with the brightest value overall: 50000 against a
    // reconstructed 80000 gives 0.625. With no topped pixels both start values of -1 remain and
    // the result is 1.
    p->m_cutoff = den != 0 ? maxClassed / den : 1.0;
    p->m_ls_err = status;
    return status;
}

int sprfTprGetLSPixelValue(int iz, int iy, int ix, const SPrfTprFit& fit, float* pval) {
    for (const SPrfTprFitZSec& z : fit.m_zsec) {
        if (z.m_iz != iz) continue;
        for (const SPrfTprPoint& t : z.m_topped) {
            if (t.m_ix == ix && t.m_iy == iy) {
                *pval = t.m_ILS;
                return 0;
            }
        }
        // The section was found but not the pixel: *pval is left untouched here, so callers must
        // go by the return code.
        return -1;
    }
    *pval = 0;
    return -1;
}

void sprfToPoints(const SProfile& pi, std::vector<SPrfTprPoint>* v) {
    v->clear();
    if (!hasGrid(pi)) return;
    int i = 0;
    for (int x = -pi.m_profxhalf; x <= pi.m_profxhalf; ++x)
        for (int y = -pi.m_profyhalf; y <= pi.m_profyhalf; ++y)
            for (int z = -pi.m_profzhalf; z <= pi.m_profzhalf; ++z, ++i) {
                // Zero initialisation leaves each point unsaturated, in class 0 and with no sigma.
                // Pixel indices and fine positions are the same numbers here, the signed offsets
                // from the central grid point.
                SPrfTprPoint q{};
                q.m_I = pi.m_wsum.az(i) < kEps ? 0.0f : pi.m_Isum.az(i);
                q.m_sx = static_cast<float>(x);
                q.m_sy = static_cast<float>(y);
                q.m_sz = static_cast<float>(z);
                q.m_ix = static_cast<int16_t>(x);
                q.m_iy = static_cast<int16_t>(y);
                q.m_iz = static_cast<int16_t>(z);
                v->push_back(q);
            }
}
