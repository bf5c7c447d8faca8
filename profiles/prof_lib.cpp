// Profile boxes: shape, filling, smearing, comparison and the peak mask. The module's state is
// the one ProfState record below: the default box and smear (Profile::setDefaultSize,
// Profile::setSmear) and the ideal Gaussians fm builds; per-thread scratch stays outside it.
#include "profiles/prof_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/perthread.h"

namespace {

// Spreads spot pixels over boxes of voxels and measures, cleans and masks the result. Voxels are
// stored with z running fastest, then y, then x, and a value below -9998 marks an excluded voxel.
// Putting a spot in goes from tent windows on the three axes through splat to column; reading out
// goes through fm, centroid, moment2 and similar scans; makeMask passes the box through a
// per-thread pixel set. The default size matters when a profile is constructed, the smear at the
// moment of a put, and both are shared state set without a lock.
const char* const Facility = "PROF";
const int FacilityNumber = 2017;
const int DbgLevel = 2;

class ProfErr : public xrayc::XCErr {
  public:
    ProfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class ProfErrSkewConformance : public ProfErr {
  public:
    explicit ProfErrSkewConformance(int line)
        : ProfErr(2, line, "SkewPixels array doesn't match profile size") {}
};

class ProfErrSize : public ProfErr {
  public:
    explicit ProfErrSize(int line) : ProfErr(3, line, "Profile boxes differ in size") {}
};

bool sameExtents(const Profile& a, const Profile& b) {
    return a.nsections() == b.nsections() && a.nrows() == b.nrows() && a.ncolumns() == b.ncolumns();
}

// A null b passes, which lets callers hand in an optional variance or mask unchecked. The line is
// the caller's own, so the error points at the method that was misused.
void checkSame(const Profile& a, const Profile* b, int line) {
    if (b != nullptr && !sameExtents(a, *b)) throw ProfErrSize(line);
}

// Smear window along one axis: the full window lo..hi (weights w[j - lo], their sum norm)
// and its part inside the box, clo..chi (empty when clo > chi).
struct Win {
    int lo = 0, hi = -1, clo = 0, chi = -1;
    float norm = 0;
};

// Finds the whole voxel positions within s of p. For p = 0.3 and s = 1 these are 0 and 1; for p =
// 0 they are -1, 0 and 1, the outer two with weight 0.
void windowBounds(float p, float s, int h, Win* w) {
    // a position or width that is not a moderate number has no window (NaN fails too)
    if (!(std::fabs(p) < 1.0e6f) || !(s < 1.0e6f)) {
        // With hi one below lo the weight loop does not run and the norm stays 0, which makes the
        // putting code drop the point.
        w->lo = w->clo = 0;
        w->hi = w->chi = -1;
        return;
    }
    // The 0.001 of slack keeps a position that rounding has moved just off a voxel from losing its
    // window edge. With s = 0 it also means that a window exists just for p within 0.001 of a
    // whole position.
    w->lo = xrayc::fpCeilInt(double(p) - double(s) - 0.001);
    w->hi = xrayc::fpFloorInt(double(p) + double(s) + 0.001);
    // The full bounds are kept beside the clipped ones because the weights are stored from lo and
    // the norm counts the part outside the box too.
    w->clo = std::max(w->lo, -h);
    w->chi = std::min(w->hi, h);
}

// Longest full window of smear half-width s.
int maxWindow(float s) {
    // A span of 2s + 0.002 holds at most its floor plus one whole positions, so this leaves one
    // spare: s = 1 gives 4 for a window of up to 3. Buffers handed to tent must have at least this
    // length.
    return s > 0 ? static_cast<int>(std::floor(2.0 * s + 0.002)) + 2 : 2;
}

// Windows hold two to four weights: vector code would only add set-up to these loops.
#if defined(__GNUC__) && !defined(__clang__)
#define PROF_SHORT_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define PROF_SHORT_LOOPS
#endif

// Tent weights of the full window into w (maxWindow(s) long); inv = 1/s, or 0 for a
// non-positive s, which gives every position of the window weight 1.
PROF_SHORT_LOOPS inline void tent(float p, float s, float inv, int h, float* w, Win* win) {
    // The norm is taken over the full window, so what falls outside the box is lost and not piled
    // onto the border. With p = 7, s = 2 and h = 7 the weights 0, 0.5, 1, 0.5, 0 sum to 2, and the
    // box receives 1.5 / 2 of the value on that axis.
    windowBounds(p, s, h, win);
    if (win->hi - win->lo == 1) {  // the usual pair around p
        // For p = 0.3 and inv = 1 the pair gets 0.7 and 0.3.
        w[0] = 1.0f - std::fabs(static_cast<float>(win->lo) - p) * inv;
        w[1] = 1.0f - std::fabs(static_cast<float>(win->hi) - p) * inv;
        win->norm = w[0] + w[1];
        return;
    }
    float norm = 0;
    for (int j = win->lo; j <= win->hi; ++j) {
        const float v = 1.0f - std::fabs(static_cast<float>(j) - p) * inv;
        w[j - win->lo] = v;
        norm += v;
    }
    win->norm = norm;
}

// Per-thread window weights, grown to twice the need when short.
struct SmearRec {
    // The three axes need separate buffers because splat reads all three windows at once.
    std::vector<float> wz, wy, wx;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<SmearRec> smearRecs;

float* grown(std::vector<float>& v, int n) {
    // Growth may move the buffer, so a pointer from an earlier call on the same vector is no
    // longer valid. The old weights need not survive, since tent rewrites its window.
    if (static_cast<int>(v.size()) < n) v.resize(2 * static_cast<size_t>(n));
    return v.data();
}

// The z side of a smear: the clipped planes and their weights, which are 1 on a single
// plane (a 2-D put, or a window reaching one plane only), where z leaves the norm.
struct ZSide {
    int clo = 0, chi = -1;
    const float* w = nullptr;  // indexed from clo
    float norm = 1;
};

// Chooses the planes that receive a put and hides from splat whether their weights came from a
// window or are a plain 1. An empty window comes back with chi below clo, which putSmearedZSec
// tests before it adds anything.
ZSide zSide(bool b2D, float z, float s, int h, float* wz) {
    // Static, because the returned ZSide keeps a pointer to it after this function ends.
    static const float kOne = 1.0f;
    ZSide zs;
    if (b2D) {
        zs.clo = zs.chi = 0;
        zs.w = &kOne;
        return zs;
    }
    Win zw;
    tent(z, s, s > 0 ? 1.0f / s : 0.0f, h, wz, &zw);
    zs.clo = zw.clo;
    zs.chi = zw.chi;
    // One remaining plane takes the full value, even where clipping cut the others away: z = 4.5
    // with s = 1 and h = 4 has the window 4..5, and plane 4 gets weight 1 with norm 1, not half.
    if (zw.chi == zw.clo) {
        zs.w = &kOne;
    } else {
        // Skips the weights of the planes clipped off below the box, so that w[0] belongs to plane
        // clo.
        zs.w = wz + (zw.clo - zw.lo);
        zs.norm = zw.norm;
    }
    return zs;
}

// Adds val (and var into vd) with weight wx*wy*wz/norm over the clipped windows; the first
// share of a voxel replaces PROF_EMPTY. NZ > 0 is the number of clipped planes known at
// compile time (a section's planes are fixed for all its pixels), 0 a run-time count.
// One column of voxels along z: a and b are the value and variance shares before the z
// weight.
template <bool bVar, int NZ>
PROF_SHORT_LOOPS inline void column(float* dz, float* vz, int nzc, const float* wz, float a,
                                    float b) {
    for (int k = 0; k < (NZ > 0 ? NZ : nzc); ++k) {
        // an excluded voxel restarts from 0; branch-free, as most voxels are present
        const float c = dz[k];
        // The comparison yields 0 or 1: an excluded voxel contributes 0 and becomes a * wz[k],
        // while a present one keeps its value and grows by that amount.
        dz[k] = c * static_cast<float>(c >= -9998.0f) + a * wz[k];
    }
    if constexpr (bVar) {
        // Variance takes the same weight as the value, not its square, and is added without a test
        // for the excluded marker.
        for (int k = 0; k < (NZ > 0 ? NZ : nzc); ++k) vz[k] += b * wz[k];
    }
}

template <bool bVar, int NZ>
PROF_SHORT_LOOPS inline void splat(float* d, float* vd, int nz, int ny, int yh, int xh,
                                   const ZSide& zs, const Win& yw, const float* wy, const Win& xw,
                                   const float* wx, float val, float var, float inv) {
    const int nzc = zs.chi - zs.clo + 1;
    const float* wz = zs.w;
    // Turns a signed plane into an index from 0: with nz = 9 and clo = -1 the first plane is at 3.
    const int zoff = zs.clo + (nz - 1) / 2;
    if (xw.chi - xw.clo == 1 && yw.chi - yw.clo == 1) {  // the usual 2 x 2 columns
        const float* px = wx + (xw.clo - xw.lo);
        const float* py = wy + (yw.clo - yw.lo);
        // The index is z + nz * (y + ny * x), counted from 0. In a 9 x 15 x 15 box the centre is 4
        // + 9 * (7 + 15 * 7) = 1012, one step in y adds 9 and one in x adds 135.
        const int b00 = zoff + nz * ((yw.clo + yh) + ny * (xw.clo + xh));
        // The order is y fast, x slow, and must match that of fxy below, or shares would land in
        // the wrong columns.
        const int offs[4] = {b00, b00 + nz, b00 + nz * ny, b00 + nz * ny + nz};
        const float f0 = px[0] * inv, f1 = px[1] * inv;
        const float fxy[4] = {f0 * py[0], f0 * py[1], f1 * py[0], f1 * py[1]};
        for (int c = 0; c < 4; ++c)
            column<bVar, NZ>(d + offs[c], vd + (bVar ? offs[c] : 0), nzc, wz, val * fxy[c],
                             var * fxy[c]);
        return;
    }
    for (int x = xw.clo; x <= xw.chi; ++x) {
        // Weights are indexed from the full window's lo, although the loop covers just the clipped
        // part. An axis whose window misses the box leaves its loop empty.
        const float fx = wx[x - xw.lo] * inv;
        for (int y = yw.clo; y <= yw.chi; ++y) {
            const float fxy = fx * wy[y - yw.lo];
            const int base = zoff + nz * ((y + yh) + ny * (x + xh));
            column<bVar, NZ>(d + base, vd + (bVar ? base : 0), nzc, wz, val * fxy, var * fxy);
        }
    }
}

// The ideal Gaussians of fm, one per box size, built once under the lock and kept to the
// end of the process; each thread remembers the last one it used.
struct Ideal {
    Profile box;
    double mean = 0;
};

// The module's state: the default box and smear every new profile takes, and the ideals.
struct ProfState {
    int m_dfltzhalf = 4;
    int m_dfltyhalf = 7;
    int m_dfltxhalf = 7;
    float m_zsmear = 1.0f;
    float m_ysmear = 1.0f;
    float m_xsmear = 1.0f;
    std::vector<std::unique_ptr<Ideal>> ideals;  // grown under idealsMutex, never shrunk
};
// Constant initialisation makes the defaults readable by a static Profile in another source file,
// whatever the order in which the files' statics are constructed.
constinit ProfState s_prof;
// Outside the record: the lock of the ideals, which fm takes on any pool thread.
std::mutex idealsMutex;

struct FmRec {
    const Ideal* last = nullptr;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<FmRec> fmRecs;

// Finds or builds the Gaussian of p's box size. The thread's last one is returned without the
// lock; that holds because ideals are not altered after they are stored, and growing the vector
// moves the owning pointers but not the Ideal objects.
const Ideal& idealFor(const Profile& p) {
    FmRec& rec = fmRecs.mine();
    if (rec.last != nullptr && sameExtents(rec.last->box, p)) return *rec.last;
    // Search and insertion share one lock, so two threads that meet a new size together cannot
    // both build it.
    std::lock_guard<std::mutex> lock(idealsMutex);
    std::vector<std::unique_ptr<Ideal>>& ideals = s_prof.ideals;
    for (const auto& i : ideals) {
        if (sameExtents(i->box, p)) {
            rec.last = i.get();
            return *i;
        }
    }
    auto ideal = std::make_unique<Ideal>();
    ideal->box = Profile(0.0f, p.m_profzhalf, p.m_profyhalf, p.m_profxhalf);
    ideal->box.fillGaussian();
    double s = 0;
    for (const float v : ideal->box)
        if (v >= 0) s += v;
    // The Gaussian sums to 1, so the mean is close to 1 / nEl: about 0.00049 for a 9 x 15 x 15
    // box.
    ideal->mean = s / ideal->box.nEl();
    // The raw pointer is taken here because the move on the next line empties ideal.
    rec.last = ideal.get();
    ideals.push_back(std::move(ideal));
    return *ideals.back();
}

// Scratch boxes of minify, one per box size met on the thread.
struct MinifyRec {
    std::vector<std::unique_ptr<Profile>> boxes;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<MinifyRec> minifyRecs;

// The returned box holds whatever the thread's last use of that size left in it. Its address stays
// good when further sizes are added, as the vector holds pointers.
Profile& minifyScratch(const Profile& p) {
    MinifyRec& rec = minifyRecs.mine();
    for (const auto& b : rec.boxes)
        if (sameExtents(*b, p)) return *b;
    rec.boxes.push_back(
        std::make_unique<Profile>(0.0f, p.m_profzhalf, p.m_profyhalf, p.m_profxhalf));
    return *rec.boxes.back();
}

std::string streamed(double v, int precision) {
    std::ostringstream os;
    // A precision of 0 leaves the stream's default of six significant digits.
    if (precision > 0) os.precision(precision);
    os << v;
    return os.str();
}

}  // namespace

// These references give the class a read-only view of the record; changes go through
// setDefaultSize and setSmear.
const int& Profile::m_dfltzhalf = s_prof.m_dfltzhalf;
const int& Profile::m_dfltyhalf = s_prof.m_dfltyhalf;
const int& Profile::m_dfltxhalf = s_prof.m_dfltxhalf;
const float& Profile::m_zsmear = s_prof.m_zsmear;
const float& Profile::m_ysmear = s_prof.m_ysmear;
const float& Profile::m_xsmear = s_prof.m_xsmear;

// ---------------------------------------------------------------- construction and shape

Profile::Profile() : Profile(0.0f, m_dfltzhalf, m_dfltyhalf, m_dfltxhalf) {}

// Extents are 2 * half + 1 with the origin at -half, so index 0 is the central voxel on each axis:
// a half-width of 4 gives 9 planes from -4 to 4.
Profile::Profile(const float& val, int zhalf, int yhalf, int xhalf)
    : xrayc::XCCube<float>(2 * zhalf + 1, 2 * yhalf + 1, 2 * xhalf + 1, -zhalf, -yhalf, -xhalf),
      m_profzhalf(zhalf),
      m_profyhalf(yhalf),
      m_profxhalf(xhalf) {
    set(val);
}

Profile::Profile(const Profile& p) : xrayc::XCCube<float>(p) {
    halvesFromExtents();
}

Profile::~Profile() {}

Profile& Profile::operator=(const Profile& p) {
    if (&p == this) return *this;
    // The base takes over p's box, so the half-widths must be derived again or the signed loops
    // would run over the old shape.
    xrayc::XCCube<float>::assign(p);
    halvesFromExtents();
    return *this;
}

Profile& Profile::operator=(const float& val) {
    set(val);
    return *this;
}

// Division by two inverts 2 * half + 1, as 9 / 2 = 4, and so relies on odd extents. A box that is
// not three-dimensional gets half-widths of 0.
void Profile::halvesFromExtents() {
    if (nDimen() != 3) {
        m_profzhalf = m_profyhalf = m_profxhalf = 0;
        return;
    }
    m_profzhalf = nsections() / 2;
    m_profyhalf = nrows() / 2;
    m_profxhalf = ncolumns() / 2;
}

void Profile::resize(int zhalf, int yhalf, int xhalf) {
    // An unchanged size returns with the voxels as they were, so a caller that wants an empty box
    // must fill it itself. The dimension test tells a 1 x 1 x 1 box from one not yet shaped, as
    // both have half-widths of 0.
    if (nDimen() == 3 && zhalf == m_profzhalf && yhalf == m_profyhalf && xhalf == m_profxhalf)
        return;
    xrayc::XCCube<float>::resize(2 * zhalf + 1, 2 * yhalf + 1, 2 * xhalf + 1, -zhalf, -yhalf,
                                 -xhalf);
    m_profzhalf = zhalf;
    m_profyhalf = yhalf;
    m_profxhalf = xhalf;
}

void Profile::conformSize(const Profile& p) {
    resize(p.m_profzhalf, p.m_profyhalf, p.m_profxhalf);
}

void Profile::setDefaultSize(int zhalf, int yhalf, int xhalf) {
    // Profiles that exist keep their boxes; the new size applies to those default-constructed
    // later.
    s_prof.m_dfltzhalf = zhalf;
    s_prof.m_dfltyhalf = yhalf;
    s_prof.m_dfltxhalf = xhalf;
}

void Profile::getDefaultHalf(int* zhalf, int* yhalf, int* xhalf) {
    *zhalf = m_dfltzhalf;
    *yhalf = m_dfltyhalf;
    *xhalf = m_dfltxhalf;
}

void Profile::getDefaultDim(int* nz, int* ny, int* nx) {
    *nz = 2 * m_dfltzhalf + 1;
    *ny = 2 * m_dfltyhalf + 1;
    *nx = 2 * m_dfltxhalf + 1;
}

// The smear is read at each put and mask lookup, so a change also affects profiles already partly
// filled.
void Profile::setSmear(float zsmear, float ysmear, float xsmear) {
    s_prof.m_zsmear = zsmear;
    s_prof.m_ysmear = ysmear;
    s_prof.m_xsmear = xsmear;
}

void Profile::setSmearXYZ(const xrayc::FVector& v) {
    const int o = v.origin();
    // The vector runs x, y, z from its own origin while setSmear takes z first, hence the reversed
    // order.
    setSmear(v(o + 2), v(o + 1), v(o));
}

void Profile::setSmearXYZ(const xrayc::DVector& v) {
    const int o = v.origin();
    setSmear(static_cast<float>(v(o + 2)), static_cast<float>(v(o + 1)), static_cast<float>(v(o)));
}

bool Profile::isInside(float z, float y, float x) const {
    // The limits are inclusive and lie at the centres of the outer voxels: with a half-width of 7,
    // y = 7.0 is inside and 7.2 is not. NaN fails the comparison and counts as outside.
    return std::fabs(z) <= m_profzhalf && std::fabs(y) <= m_profyhalf &&
           std::fabs(x) <= m_profxhalf;
}

bool Profile::isInside(double z, double y, double x) const {
    return std::fabs(z) <= m_profzhalf && std::fabs(y) <= m_profyhalf &&
           std::fabs(x) <= m_profxhalf;
}

// ---------------------------------------------------------------- measures

float Profile::sum(float thresh, bool bRelative) const {
    const int n = nEl();
    if (n <= 0) return 0;
    // A relative threshold becomes a fraction of the largest voxel: 0.1 with a peak of 200 keeps
    // voxels from 20 up.
    if (bRelative) thresh *= *std::max_element(m_pData, m_pData + n);
    double s = 0;
    for (int i = 0; i < n; ++i)
        if (m_pData[i] >= thresh) s += m_pData[i];
    return static_cast<float>(s);
}

// Divides by the sum of the voxels that pass the threshold, but scales those below it as well, so
// it is the passing part that becomes 1. Returns the sum before scaling; when that is not positive
// the box is left unchanged.
float Profile::normalize(float thresh, bool bRelative) {
    const float s = sum(thresh, bRelative);
    if (!(s > 0)) return s;
    const float inv = 1.0f / s;
    // Excluded voxels keep their marker; scaling it would turn it into an ordinary small negative
    // value.
    for (float& v : *this)
        if (v >= -9998.0f) v *= inv;
    return s;
}

// Weights the eight voxels around the point by nearness. The result frac is the share of that
// weight on voxels above thresh, 1 when all eight pass. Outside the box it returns false and
// leaves val and frac untouched.
bool Profile::interp(float z, float y, float x, float thresh, float* val, float* frac) const {
    const float c[3] = {z, y, x};
    const int h[3] = {m_profzhalf, m_profyhalf, m_profxhalf};
    int i0[3], i1[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        if (!(c[a] >= -h[a] && c[a] <= h[a])) return false;  // NaN too
        // c = +h takes the cell [h-1, h] with fraction 1, so the upper corner stays inside
        if (c[a] < 0) {
            i0[a] = xrayc::fpFloorInt(c[a]);
        } else if (c[a] < 0.001f) {
            // Without this case the 0.001 taken off below would send a position at 0 to cell -1,
            // which does not exist on an axis of half-width 0.
            i0[a] = 0;
        } else {
            // A whole position takes the cell below it: c = 7 gives i0 = 6 and fraction 1, which
            // reads the same voxel as i0 = 7 with fraction 0.
            i0[a] = xrayc::fpFloorInt(c[a] - 0.001f);
        }
        f[a] = c[a] - static_cast<float>(i0[a]);
        // On an axis of half-width 0 both corners become voxel 0.
        i1[a] = std::min(i0[a] + 1, h[a]);
    }
    float v = 0, m = 0;
    for (int kx = 0; kx < 2; ++kx) {
        const float wx = kx ? f[2] : 1.0f - f[2];
        for (int ky = 0; ky < 2; ++ky) {
            const float wxy = wx * (ky ? f[1] : 1.0f - f[1]);
            for (int kz = 0; kz < 2; ++kz) {
                const float w = wxy * (kz ? f[0] : 1.0f - f[0]);
                const float cv =
                    m_pData[lin(kz ? i1[0] : i0[0], ky ? i1[1] : i0[1], kx ? i1[2] : i0[2])];
                v += w * cv;
                if (cv > thresh) m += w;
            }
        }
    }
    *val = v;
    *frac = m;
    return true;
}

// Fills the box with exp(-4 r2), where r2 is the squared radius in half-widths, and scales it to
// sum 1. The value falls from 1 at the centre to about 0.018 at r2 = 1 and is 0 outside that
// ellipsoid, so the corners of the box are empty.
void Profile::fillGaussian() {
    // a zero half-width leaves that axis out of the radius
    const float iz = m_profzhalf > 0 ? 1.0f / m_profzhalf : 0.0f;
    const float iy = m_profyhalf > 0 ? 1.0f / m_profyhalf : 0.0f;
    const float ix = m_profxhalf > 0 ? 1.0f / m_profxhalf : 0.0f;
    double s = 0;
    float* d = m_pData;
    // The loops follow the storage order, z innermost, which is what lets the pointer simply
    // advance.
    for (int x = -m_profxhalf; x <= m_profxhalf; ++x) {
        const float rx = x * ix;
        for (int y = -m_profyhalf; y <= m_profyhalf; ++y) {
            const float ry = y * iy;
            for (int z = -m_profzhalf; z <= m_profzhalf; ++z) {
                const float rz = z * iz;
                const float r2 = rx * rx + ry * ry + rz * rz;
                const float v = r2 <= 1.0f ? std::exp(-4.0f * r2) : 0.0f;
                *d++ = v;
                s += v;
            }
        }
    }
    if (s > 0) {
        const float inv = static_cast<float>(1.0 / s);
        for (float& v : *this) v *= inv;
    }
}

// Results are ordered x, y, z. The extent is the span from the first to the last passing voxel,
// gaps included, as a fraction of the box: indices 4 to 10 of 15 give 7 / 15. The facemax entry is
// the largest value on the two end faces of the axis over the absolute peak, so 10 against a peak
// of 200 gives 0.05.
void Profile::getExtents(float thresh, xrayc::FVector* ext, xrayc::FVector* facemax,
                         float* usedfrac, float* peak) const {
    put3(ext, 0.0f, 0.0f, 0.0f);
    put3(facemax, 0.0f, 0.0f, 0.0f);
    // Starting at 0 makes a face without positive values report 0.
    float fm[3] = {0, 0, 0};
    float pk = -1000000.0f;
    int mn[3] = {9999, 9999, 9999}, mx[3] = {0, 0, 0};
    int used = 0;
    const int nz = nsections(), ny = nrows(), nx = ncolumns();
    const float* d = m_pData;
    for (int ix = 0; ix < nx; ++ix) {
        const bool xface = ix == 0 || ix == nx - 1;
        for (int iy = 0; iy < ny; ++iy) {
            const bool yface = iy == 0 || iy == ny - 1;
            for (int iz = 0; iz < nz; ++iz) {
                const float v = *d++;
                pk = std::max(pk, v);
                if (xface) fm[0] = std::max(fm[0], v);
                if (yface) fm[1] = std::max(fm[1], v);
                if (iz == 0 || iz == nz - 1) fm[2] = std::max(fm[2], v);
                if (v >= thresh) {
                    ++used;
                    mn[0] = std::min(mn[0], ix);
                    mx[0] = std::max(mx[0], ix);
                    mn[1] = std::min(mn[1], iy);
                    mx[1] = std::max(mx[1], iy);
                    mn[2] = std::min(mn[2], iz);
                    mx[2] = std::max(mx[2], iz);
                }
            }
        }
    }
    const int o = ext->origin(), of = facemax->origin();
    const int n[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a) {
        (*ext)(o + a) = static_cast<float>(mx[a] - mn[a] + 1) / n[a];
        (*facemax)(of + a) = pk != 0 ? fm[a] / std::fabs(pk) : fm[a];
    }
    if (usedfrac != nullptr) *usedfrac = nEl() > 0 ? static_cast<float>(used) / nEl() : 0.0f;
    if (peak != nullptr) *peak = pk;
}

// Gives the mean squared distance from the box centre, not from the centroid, so an off-centre
// spot raises it: a single voxel at x = 2 yields 4. A total weight that is not positive yields
// zeros.
void Profile::moment2(xrayc::FVector* m2, float thresh) const {
    double w = 0, sx = 0, sy = 0, sz = 0;
    const float* d = m_pData;
    for (int x = -m_profxhalf; x <= m_profxhalf; ++x) {
        for (int y = -m_profyhalf; y <= m_profyhalf; ++y) {
            for (int z = -m_profzhalf; z <= m_profzhalf; ++z) {
                const float v = *d++;
                if (v < thresh || v < -9998.0f) continue;
                w += v;
                sx += double(v) * x * x;
                sy += double(v) * y * y;
                sz += double(v) * z * z;
            }
        }
    }
    if (w > 0) {
        put3(m2, static_cast<float>(sx / w), static_cast<float>(sy / w),
             static_cast<float>(sz / w));
    } else {
        put3(m2, 0.0f, 0.0f, 0.0f);
    }
}

// Weights positions by value, or by squared value when bSquare is set, which pulls the result
// towards the peak: values 1 at x = 0 and 3 at x = 1 give 0.75, or 0.9 squared. Voxels where the
// mask is not above 0 are left out, and a total weight that is not positive yields zeros.
void Profile::centroid(xrayc::FVector* c, float thresh, bool bSquare, const Profile* mask) const {
    checkSame(*this, mask, __LINE__);
    double w = 0, sx = 0, sy = 0, sz = 0;
    const float* d = m_pData;
    const float* md = mask != nullptr ? mask->data() : nullptr;
    int i = 0;
    for (int x = -m_profxhalf; x <= m_profxhalf; ++x) {
        for (int y = -m_profyhalf; y <= m_profyhalf; ++y) {
            for (int z = -m_profzhalf; z <= m_profzhalf; ++z, ++i) {
                const float v = d[i];
                if (v < thresh || v < -9998.0f) continue;
                if (md != nullptr && !(md[i] > 0)) continue;
                const double wt = bSquare ? double(v) * v : double(v);
                w += wt;
                sx += wt * x;
                sy += wt * y;
                sz += wt * z;
            }
        }
    }
    if (w > 0) {
        put3(c, static_cast<float>(sx / w), static_cast<float>(sy / w), static_cast<float>(sz / w));
    } else {
        put3(c, 0.0f, 0.0f, 0.0f);
    }
}

// Correlates the box with the ideal Gaussian of its size, then lowers the result by the share of
// negative signal. Excluded voxels stay out of both passes, and a box with nothing else gives 0.
double Profile::fm() const {
    const int n = nEl();
    if (n <= 0) return 0;
    double p = 0, q = 0;
    int cnt = 0;
    for (int i = 0; i < n; ++i) {
        const float v = m_pData[i];
        if (v < -9998.0f) continue;
        ++cnt;
        if (v >= 0) {
            p += v;
        } else {
            q += v;
        }
    }
    if (cnt == 0) return 0;
    const Ideal& ideal = idealFor(*this);
    const float* g = ideal.box.data();
    const double m = (p + q) / cnt, mi = ideal.mean;
    double saa = 0, sad = 0, sdd = 0;
    for (int i = 0; i < n; ++i) {
        const float v = m_pData[i];
        if (v < -9998.0f) continue;
        const double a = v - m, dd = g[i] - mi;
        saa += a * a;
        sad += a * dd;
        sdd += dd * dd;
    }
    // A flat box has no spread, so its correlation is taken as 0 instead of dividing by zero.
    const double r =
        (saa > 0 && sdd > 0) ? double(static_cast<float>(sad / std::sqrt(saa * sdd))) : 0.0;
    if (p <= 0) return r;
    if (p + q <= 0) return 0;
    // With positives summing to 100 and negatives to -20 the correlation is multiplied by 0.8.
    return r * (p + q) / p;
}

void Profile::project(int axis, xrayc::DVector* out) const {
    // Axis 0 is x, 1 is y and 2 is z; other numbers are held to the nearest of these.
    axis = std::clamp(axis, 0, 2);
    const int nz = nsections(), ny = nrows(), nx = ncolumns();
    const int len = axis == 0 ? nx : axis == 1 ? ny : nz;
    if (out->nDimen() != 1 || out->nEl() != len) out->resize(len, 0);
    *out = 0.0;
    double* o = out->data();
    const float* d = m_pData;
    for (int ix = 0; ix < nx; ++ix)
        for (int iy = 0; iy < ny; ++iy)
            for (int iz = 0; iz < nz; ++iz) o[axis == 0 ? ix : axis == 1 ? iy : iz] += *d++;
}

// Resamples one axis at a time: z from this box into out, y from out into the scratch, x from the
// scratch back into out. The three passes must keep this order, since each reads what the one
// before wrote. Returns -1, with out untouched, when the sizes differ.
int Profile::minify(const float& fz, const float& fy, const float& fx, const float& sz,
                    const float& sy, const float& sx, Profile* out, bool bVariance) const {
    if (!sameExtents(*this, *out)) return -1;
    Profile& scratch = minifyScratch(*this);
    scratch = 0.0f;
    const int nz = nsections(), ny = nrows(), nx = ncolumns();
    const int plane = nz * ny;
    const float* src = m_pData;
    float* dst = out->data();
    float* scr = scratch.data();
    for (int ix = 0; ix < nx; ++ix)
        for (int iy = 0; iy < ny; ++iy) {
            const int o = nz * iy + plane * ix;
            xrayc::imgMinify1D(src + o, dst + o, nz, nz, nz, 1, 1, fz, sz, bVariance);
        }
    for (int ix = 0; ix < nx; ++ix)
        for (int iz = 0; iz < nz; ++iz) {
            const int o = iz + plane * ix;
            xrayc::imgMinify1D(dst + o, scr + o, ny, ny * nz, ny, nz, nz, fy, sy, bVariance);
        }
    for (int iy = 0; iy < ny; ++iy)
        for (int iz = 0; iz < nz; ++iz) {
            const int o = iz + nz * iy;
            xrayc::imgMinify1D(scr + o, dst + o, nx, nx * plane, nx, plane, plane, fx, sx,
                               bVariance);
        }
    return 0;
}

// Prints sections side by side, scaled so that a positive peak appears as scale. The first nonzero
// result of putline ends the listing and is returned.
int Profile::print(const std::string& title, PPUTLINEFUNC putline, int linesize,
                   float scale) const {
    const int nz = nsections(), ny = nrows(), nx = ncolumns();
    const int n = nEl();
    float pk = n > 0 ? *std::max_element(m_pData, m_pData + n) : 0.0f;
    // With scale 100 and a peak of 250 the factor is 0.4, and a voxel of 50 prints as 20.
    const double factor = pk != 0 ? scale / std::fabs(pk) : scale;
    // A section's row takes three characters per column and two of spacing: nx = 15 needs 47, so a
    // line of 132 holds two sections. At least one is printed however short the line.
    const int per = std::max(1, linesize / (3 * nx + 2));
    int rc = 0;
    if (!title.empty() && (rc = putline(title)) != 0) return rc;
    double s = 0;
    for (int i = 0; i < n; ++i)
        if (m_pData[i] >= -9990.0f) s += m_pData[i];
    rc = putline("Sum = " + streamed(static_cast<float>(s), 0) +
                 ";   Maximum = " + streamed(pk, 0) + ";   FM = " + streamed(fm(), 3));
    if (rc != 0) return rc;
    char num[16];
    for (int z0 = 0; z0 < nz; z0 += per) {
        const int z1 = std::min(nz, z0 + per) - 1;
        rc = putline("!" + title + ": Section " + std::to_string(z0 + 1) + "->" +
                     std::to_string(z1 + 1));
        if (rc != 0) return rc;
        for (int iy = 0; iy < ny; ++iy) {
            std::string line;
            for (int iz = z0; iz <= z1; ++iz) {
                for (int ix = 0; ix < nx; ++ix) {
                    const float v = m_pData[iz + nz * (iy + ny * ix)];
                    int k = -99;
                    if (v >= -9998.0f) {
                        // The limits keep the rounded number within int and within the num buffer.
                        const double sv = std::clamp(v * factor, -1.0e9, 1.0e9);
                        // Present voxels stop at -98, which leaves -99 to stand for an excluded
                        // one.
                        k = std::max(-98, xrayc::fpRoundInt(sv));
                    }
                    std::snprintf(num, sizeof num, "%3d", k);
                    line += num;
                }
                line += "  ";
            }
            if ((rc = putline(line)) != 0) return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- putting spots in

bool Profile::putSmeared(bool b2D, float z, float y, float x, float val, float var, Profile* varp) {
    checkSame(*this, varp, __LINE__);
    // A 2-D put goes to the central plane, so the caller's z must not make the inside test fail.
    if (b2D) z = 0;
    if (!isInside(z, y, x)) return false;
    SmearRec& rec = smearRecs.mine();
    const ZSide zs = zSide(b2D, z, m_zsmear, m_profzhalf, grown(rec.wz, maxWindow(m_zsmear)));
    Win yw, xw;
    float* wy = grown(rec.wy, maxWindow(m_ysmear));
    float* wx = grown(rec.wx, maxWindow(m_xsmear));
    tent(y, m_ysmear, m_ysmear > 0 ? 1.0f / m_ysmear : 0.0f, m_profyhalf, wy, &yw);
    tent(x, m_xsmear, m_xsmear > 0 ? 1.0f / m_xsmear : 0.0f, m_profxhalf, wx, &xw);
    // Dividing by this makes the full windows' shares add up to val: a smear of 1 already has tent
    // weights summing to 1, a smear of 2 has 2.
    const float norm = xw.norm * yw.norm * zs.norm;
    if (!(norm > 0)) return true;
    if (varp != nullptr) {
        splat<true, 0>(m_pData, varp->data(), nsections(), nrows(), m_profyhalf, m_profxhalf, zs,
                       yw, wy, xw, wx, val, var, 1.0f / norm);
    } else {
        splat<false, 0>(m_pData, nullptr, nsections(), nrows(), m_profyhalf, m_profxhalf, zs, yw,
                        wy, xw, wx, val, var, 1.0f / norm);
    }
    return true;
}

namespace {

// Puts one section's points in. The z window is shared, so just x and y are worked out per point.
// There is no inside test as in putSmeared: a point slightly off the box still gives what its
// clipped window covers, so px = 7.5 with smear 1 and half-width 7 puts half its value on column
// 7.
template <bool bVar, int NZ>
PROF_SHORT_LOOPS void putSection(float* d, float* vd, int nz, int ny, int yh, int xh,
                                 const ZSide& zs, const PutSmearedZPoint* pts, int n, float ys,
                                 float xs, float* wy, float* wx) {
    const float iy = ys > 0 ? 1.0f / ys : 0.0f, ix = xs > 0 ? 1.0f / xs : 0.0f;
    for (int i = 0; i < n; ++i) {
        const PutSmearedZPoint& p = pts[i];
        Win yw, xw;
        tent(p.px, xs, ix, xh, wx, &xw);
        tent(p.py, ys, iy, yh, wy, &yw);
        const float norm = xw.norm * yw.norm * zs.norm;
        if (!(norm > 0)) continue;
        splat<bVar, NZ>(d, vd, nz, ny, yh, xh, zs, yw, wy, xw, wx, p.pval, p.vval, 1.0f / norm);
    }
}

template <bool bVar>
void putSectionAnyZ(float* d, float* vd, int nz, int ny, int yh, int xh, const ZSide& zs,
                    const PutSmearedZPoint* pts, int n, float ys, float xs, float* wy, float* wx) {
    // Turns the run-time plane count into a compile-time one, so that the inner loop of column has
    // a fixed length. With a smear of 1 a z between planes reaches two planes and a z on a plane
    // three, fewer where the box cuts the window.
    switch (zs.chi - zs.clo + 1) {
        case 1:
            putSection<bVar, 1>(d, vd, nz, ny, yh, xh, zs, pts, n, ys, xs, wy, wx);
            break;
        case 2:
            putSection<bVar, 2>(d, vd, nz, ny, yh, xh, zs, pts, n, ys, xs, wy, wx);
            break;
        case 3:
            putSection<bVar, 3>(d, vd, nz, ny, yh, xh, zs, pts, n, ys, xs, wy, wx);
            break;
        default:
            putSection<bVar, 0>(d, vd, nz, ny, yh, xh, zs, pts, n, ys, xs, wy, wx);
    }
}

}  // namespace

void Profile::putSmearedZSec(bool b2D, const PutSmearedZPoint* pts, int n, float z, Profile* varp) {
    checkSame(*this, varp, __LINE__);
    SmearRec& rec = smearRecs.mine();
    const ZSide zs = zSide(b2D, z, m_zsmear, m_profzhalf, grown(rec.wz, maxWindow(m_zsmear)));
    // A z out of reach of the box adds nothing, and the weights below would have no plane to go
    // to.
    if (zs.chi < zs.clo) return;
    float* wy = grown(rec.wy, maxWindow(m_ysmear));
    float* wx = grown(rec.wx, maxWindow(m_xsmear));
    if (varp != nullptr) {
        putSectionAnyZ<true>(m_pData, varp->data(), nsections(), nrows(), m_profyhalf, m_profxhalf,
                             zs, pts, n, m_ysmear, m_xsmear, wy, wx);
    } else {
        putSectionAnyZ<false>(m_pData, nullptr, nsections(), nrows(), m_profyhalf, m_profxhalf, zs,
                              pts, n, m_ysmear, m_xsmear, wy, wx);
    }
}

// Looks at the voxels that a put at this position would reach. A mark of 0 or more just asks
// whether one of them belongs to the mask; a negative mark also writes itself into those that do,
// so the box changes.
bool Profile::isInsideMask(float z, float y, float x, int mark) {
    if (!isInside(z, y, x)) return false;
    Win zw, yw, xw;
    windowBounds(z, m_zsmear, m_profzhalf, &zw);
    windowBounds(y, m_ysmear, m_profyhalf, &yw);
    windowBounds(x, m_xsmear, m_profxhalf, &xw);
    const float fmark = static_cast<float>(mark);
    bool hit = false;
    for (int ix = xw.clo; ix <= xw.chi; ++ix) {
        for (int iy = yw.clo; iy <= yw.chi; ++iy) {
            for (int iz = zw.clo; iz <= zw.chi; ++iz) {
                float& v = m_pData[lin(iz, iy, ix)];
                if (mark >= 0) {
                    // The absolute value makes voxels count as mask after they have been claimed
                    // with a negative mark.
                    if (std::fabs(v) > 0.5f) return true;
                    continue;
                }
                if (v > 0.5f) {
                    v = fmark;
                    hit = true;
                } else if (v < -0.5f) {
                    // Where marks meet, the one nearest 0 stays: mark -2 replaces -3 but leaves
                    // -1. The loop goes on after a hit because the remaining voxels of the window
                    // must be marked too.
                    if (v < fmark) v = fmark;
                    hit = true;
                }
            }
        }
    }
    return hit;
}

// Replaces interior voxels that stand alone on their side of t, whether high among low or low
// among high, and then clears unsupported high voxels on the faces. It works in place, so a
// repaired voxel is what its later neighbours see. A box with a half-width of 0 is left unchanged.
void Profile::despike(float t, Profile* varp) {
    checkSame(*this, varp, __LINE__);
    const int nz = nsections(), ny = nrows();
    const int zh = m_profzhalf, yh = m_profyhalf, xh = m_profxhalf;
    float* d = m_pData;
    float* vd = varp != nullptr ? varp->data() : nullptr;
    // the 18 neighbours sharing a face or an edge
    int nb[18];
    int k = 0;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                const int m = std::abs(dx) + std::abs(dy) + std::abs(dz);
                // Plain index offsets are valid because the loops below stay one voxel away from
                // the faces.
                if (m == 1 || m == 2) nb[k++] = dz + nz * (dy + ny * dx);
            }
    const int xstep = nz * ny;
    for (int z = -zh + 1; z < zh; ++z) {
        for (int y = -yh + 1; y < yh; ++y) {
            for (int x = -xh + 1; x < xh; ++x) {
                const int i = lin(z, y, x);
                const float v = d[i];
                if (v < -9998.0f) continue;
                const bool high = v >= t;
                bool lone = true;
                // An excluded neighbour counts as below t when t is above the marker range, so it
                // does not support a high voxel.
                for (int j = 0; j < 18 && lone; ++j) lone = (d[i + nb[j]] >= t) != high;
                if (!lone) continue;
                float a = d[i - xstep], b = d[i + xstep];
                const bool aEmpty = a < -9998.0f, bEmpty = b < -9998.0f;
                // With no usable neighbour along x there is nothing to average, and the voxel
                // stays as it is.
                if (aEmpty && bEmpty) continue;
                if (aEmpty) a = b;
                if (bEmpty) b = a;
                // With t = 50, a lone 200 between 10 and 14 along x becomes 12.
                d[i] = 0.5f * (a + b);
                if (vd != nullptr) vd[i] = 0.5f * (vd[i - xstep] + vd[i + xstep]);
            }
        }
    }
    // the face passes need an inward plane on every axis
    if (zh < 1 || yh < 1 || xh < 1) return;
    // Steps one voxel towards the centre: 7 to 6 and -7 to -6. Zero goes to -1, which is why the
    // half-widths must be at least 1.
    auto inward = [](int c) { return c >= 0 ? c - 1 : c + 1; };
    // A high face voxel survives if the voxel straight behind it, or one of the two shifted by a
    // further step along the face, also reaches t.
    auto clearIf = [&](int face, int t1, int t2, int t3) {
        if (d[face] >= t && d[t1] < t && d[t2] < t && d[t3] < t) {
            d[face] = 0;
            if (vd != nullptr) vd[face] = 0;
        }
    };
    // Voxels on edges and corners belong to several faces and can be cleared by a later pass
    // although an earlier one kept them.
    for (const int zf : {-zh, zh}) {
        const int zi = inward(zf);
        for (int y = -yh; y <= yh; ++y)
            for (int x = -xh; x <= xh; ++x)
                clearIf(lin(zf, y, x), lin(zi, y, x), lin(zi, inward(y), x), lin(zi, y, inward(x)));
    }
    for (const int yf : {-yh, yh}) {
        const int yi = inward(yf);
        for (int z = -zh; z <= zh; ++z)
            for (int x = -xh; x <= xh; ++x)
                clearIf(lin(z, yf, x), lin(z, yi, x), lin(inward(z), yi, x), lin(z, yi, inward(x)));
    }
    for (const int xf : {-xh, xh}) {
        const int xi = inward(xf);
        for (int z = -zh; z <= zh; ++z)
            for (int y = -yh; y <= yh; ++y)
                clearIf(lin(z, y, xf), lin(z, y, xi), lin(z, inward(y), xi), lin(inward(z), y, xi));
    }
}

// ---------------------------------------------------------------- peak mask

namespace {

// Each thread's pixel set, made with room for a 15 x 15 x 15 box so that default spots
// allocate nothing.
struct MaskRec {
    Skew3Pixels set{3375};
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<MaskRec> maskRecs;

}  // namespace

// Copies the box into the thread's pixel set. The returned pointer is not the caller's to free,
// and its contents last until the next call on the same thread.
Skew3Pixels* Profile::profileToSkewPixels(const Profile& varprof, int* nExcluded) const {
    checkSame(*this, &varprof, __LINE__);
    Skew3Pixels& s = maskRecs.mine().set;
    // The set's first axis is the profile's z, so both arrays share one linear index.
    s.newSpot(nsections(), nrows(), ncolumns(), SkewPixel::CLASS_NONE);
    SkewPixel* px = s.data();
    const float* v = m_pData;
    const float* w = varprof.m_pData;
    const int n = nEl();
    int nex = 0;
    for (int i = 0; i < n; ++i) {
        SkewPixel& q = px[i];
        q.m_var = w[i];
        if (v[i] >= -9998.0f) {
            q.m_I = q.m_ISmoothed = v[i];
            q.m_class = SkewPixel::CLASS_BG;
        } else {
            // An excluded voxel enters with intensity 0 and the ignore class, so its marker value
            // cannot pass for a measured intensity.
            q.m_I = q.m_ISmoothed = 0.0f;
            q.m_class = SkewPixel::CLASS_IGNORE;
            ++nex;
        }
    }
    s.m_nused = n;
    if (nExcluded) *nExcluded = nex;
    return &s;
}

void Profile::skewPixelsToProfile(const Skew3Pixels& s, ProfExtractionType type) {
    // The axes are compared in reverse, x against z, to match how profileToSkewPixels laid the set
    // out.
    if (s.nx() != profzdim() || s.ny() != profydim() || s.nz() != profxdim())
        throw ProfErrSkewConformance(__LINE__);
    const SkewPixel* px = s.data();
    float* v = m_pData;
    const int n = nEl();
    switch (type) {
        case PROF_INTENSITY:
            for (int i = 0; i < n; ++i) v[i] = px[i].m_I;
            break;
        case PROF_SMOOTHED:
            for (int i = 0; i < n; ++i) v[i] = px[i].m_ISmoothed;
            break;
        case PROF_VARIANCE:
            for (int i = 0; i < n; ++i) v[i] = px[i].m_var;
            break;
        case PROF_SEED:
            for (int i = 0; i < n; ++i) v[i] = px[i].isClassSeed() ? 1.0f : 0.0f;
            break;
        case PROF_BG:
            for (int i = 0; i < n; ++i) v[i] = px[i].isClassBG() ? 1.0f : 0.0f;
            break;
        case PROF_IGNORE:
            for (int i = 0; i < n; ++i) v[i] = px[i].isClassIgnore() ? 1.0f : 0.0f;
            break;
        default:
            break;
    }
}

// Marks the peak with 1 and the rest with 0. A threshold above 9.9e29 asks for segmentation
// through the pixel set; a lower one is compared with the voxels directly. The mask must already
// have this box's shape, or the call throws.
SkewCompletion Profile::makeMask(bool b2D, const Profile& varprof, Profile* mask, float thresh,
                                 bool* bThreshUsed) const {
    if (mask->m_profzhalf != m_profzhalf || mask->m_profyhalf != m_profyhalf ||
        mask->m_profxhalf != m_profxhalf || !sameExtents(*this, *mask))
        throw ProfErrSkewConformance(__LINE__);
    checkSame(*this, &varprof, __LINE__);
    if (bThreshUsed) *bThreshUsed = false;
    const int n = nEl();
    float* m = mask->m_pData;
    if (thresh > 9.9e29f) {
        int nex = 0;
        Skew3Pixels* s = profileToSkewPixels(varprof, &nex);
        const SkewCompletion rc = s->partition(nex > 0, -9999.0);
        // The mask is written whatever partition returned, so the caller has to look at the result
        // before relying on it.
        mask->skewPixelsToProfile(*s, PROF_SEED);
        if (b2D) {
            // each (y, x) column's peak onto its central plane
            const int nz = nsections(), cols = nrows() * ncolumns();
            // With z running fastest, a column is nz consecutive values, and column c starts at c
            // * nz.
            for (int c = 0; c < cols; ++c) {
                float* col = m + static_cast<size_t>(c) * nz;
                bool any = false;
                for (int z = 0; z < nz; ++z)
                    if (std::fabs(col[z]) > 0.5f) {
                        col[z] = 0.0f;
                        any = true;
                    }
                // Set after the loop has emptied the column, so that one voxel remains: seeds on
                // planes 2 and 3 of 9 become a single 1 on plane 4.
                col[m_profzhalf] = any ? 1.0f : 0.0f;
            }
        }
        return rc;
    }
    const float* v = m_pData;
    // This path ignores b2D and varprof: the mask keeps its planes, and excluded voxels become 0
    // for a threshold above the marker range.
    for (int i = 0; i < n; ++i) m[i] = v[i] >= thresh ? 1.0f : 0.0f;
    if (bThreshUsed) *bThreshUsed = true;
    return skewNormal;
}
