/*
 * Simulates a rotation run of a known crystal and writes its frames together with files that
 * describe it and its true spots. genPlan checks the options, sets up the process-wide geometry
 * and turns each reflection that falls whole on the frame into one spot with a blob per
 * wavelength. genRenderFrame sums the blobs into expected counts, adds noise and fills the header;
 * genWriteFrame and genWriteSideFiles store the results. genRun joins these steps. Noise comes
 * from one shared random sequence, so frames repeat exactly only when rendered in the same order
 * after genStartNoise.
 */
#include "tools/zenta_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crystal/krp_lib.h"
#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "geometry/physchar.h"
#include "geometry/sang_lib.h"
#include "reflections/rf_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/mth_quad.h"

namespace {

const char* const Facility = "ZGEN";
const int FacilityNumber = 2050;
const int DbgLevel = 10;

// Fixes the facility and debug level, so a subclass adds its number and text: 1 for a bad option,
// 2 for a failed write, 3 for an unreadable truth table. The line passed in is that of the throw.
class GenErr : public xrayc::XCErr {
  public:
    GenErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class GenErrOption : public GenErr {
  public:
    GenErrOption(int line, const std::string& what)
        : GenErr(1, line, "Bad synthetic-run option: " + what) {}
};

class GenErrWrite : public GenErr {
  public:
    GenErrWrite(int line, const std::string& name, const std::string& why)
        : GenErr(2, line, "Can't write " + name + ": " + why) {}
};

class GenErrTruth : public GenErr {
  public:
    GenErrTruth(int line, const std::string& name)
        : GenErr(3, line, "Can't read truth table " + name) {}
};

// The instrument: molybdenum; by default a flat detector 6.25 cm across at 3.5 cm, so that a
// 1 Angstrom reflection reaches the edge of the frame.
constexpr double kWave = 0.71073, kAlpha1 = 0.70930, kAlpha2 = 0.71359, kRatio = 2.0;
// The crystal: orthorhombic, its b* along the laboratory y axis at zero angles, so the mirror
// perpendicular to b holds the beam and the omega axis; turned 30 degrees about b* so that no
// axis lies along omega.
constexpr double kTiltDeg = 30.0;
// Spots this close to the omega axis would smear over many frames; they are left out.
constexpr double kMinLorentz = 0.1;
// The second component's intensity relative to the first, which keeps its full value; the two do
// not add up to one.
constexpr double kTwinFraction = 0.5;
// Peak pixels up to this many counts stay well inside the frames' 4-byte pixels.
constexpr double kMaxIntensity = 1e8;
// A fixed creation stamp: two runs must give the same bytes.
const char* const kCreated = "01/01/2026 00:00:00";

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Log-uniform in imin .. imax, a function of |h|, |k|, |l| and the seed only (mmm symmetry).
double intensityOf(int h, int k, int l, const GenOptions& o) {
    const int seed = o.seed;
    // Each index gets 16 bits of its own. The longest cell edge allowed is 50 * 4 = 200 A and the
    // least dmin 0.5 A, so an index stays within 400 and the fields never overlap. Dropping the
    // signs gives h k l and its mirror images the same intensity.
    uint64_t x = (static_cast<uint64_t>(std::abs(h)) << 48) ^
                 (static_cast<uint64_t>(std::abs(k)) << 32) ^
                 (static_cast<uint64_t>(std::abs(l)) << 16) ^
                 static_cast<uint64_t>(static_cast<uint32_t>(seed)) * 0x9e3779b97f4a7c15ULL;
    // splitmix64 finaliser
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // The upper 53 bits divided by 2^53 give an evenly spread number from 0 up to but not
    // including 1, which a double holds exactly.
    const double u = static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
    // powers of ten through their logarithms, so that the default range keeps its bits
    const double lo = std::log10(o.imin), hi = std::log10(o.imax);
    // With limits of 10 and 1000 and u = 0.5 this is 10^(1 + 2 * 0.5) = 100, the middle on a
    // logarithmic scale. Equal limits give every reflection that one value.
    return std::pow(10.0, lo + (hi - lo) * u);
}

// The goniometer and detector at scan angle omega.
SangAngles setting(const GenOptions& o, double omega) {
    // The four angles are stored twice, as doubles and as a float array in the order swing, omega,
    // phi, chi; both must describe the same setting.
    SangAngles s{o.swing,
                 omega,
                 o.phi,
                 o.chi,
                 false,
                 {static_cast<float>(o.swing), static_cast<float>(omega), static_cast<float>(o.phi),
                  static_cast<float>(o.chi)}};
    return s;
}

SangAngles zeroSetting() {
    return SangAngles{0.0, 0.0, 0.0, 0.0, false, {0, 0, 0, 0}};
}

bool within(double v, double lo, double hi) {
    return v >= lo && v <= hi;  // false for NaN
}

// Throws at the first option out of range. genPlan calls it before touching any process-wide
// setting, so a refused run leaves those as they were. The limits also protect later steps, such
// as the divisions by the frame width and the width of numbers in file names.
void checkOptions(const GenOptions& o) {
    if (o.size < 512 || o.size > 4096 || o.size % 512 != 0)
        throw GenErrOption(__LINE__, "frame size must be 512 to 4096 in steps of 512");
    // Four digits are what the frame names have room for without losing their even length, as are
    // the two digits for the run.
    if (o.frames < 1 || o.frames > 9999) throw GenErrOption(__LINE__, "frames must be 1 to 9999");
    // Written as a negated comparison so that NaN is refused as well; a plain test for width <= 0
    // would let it through.
    if (!(o.width > 0.0) || o.width > 10.0)
        throw GenErrOption(__LINE__, "frame width must be above 0 and at most 10 degrees");
    // NaN is a valid value here and for the omega start: it asks genSeconds and genOmegaStart to
    // work out the default.
    if (!std::isnan(o.seconds) && !within(o.seconds, 1e-3, 1e6))
        throw GenErrOption(__LINE__, "exposure must be above 0 s");
    if (!(o.cellScale >= 1.0) || o.cellScale > 4.0)
        throw GenErrOption(__LINE__, "cell scale must be 1 to 4");
    if (!(o.spotSigma >= 0.5) || o.spotSigma > 4.0)
        throw GenErrOption(__LINE__, "spot spread must be 0.5 to 4 pixels");
    if (!(o.brightness > 0.0)) throw GenErrOption(__LINE__, "brightness must be above 0");
    if (o.run < 1 || o.run > 99) throw GenErrOption(__LINE__, "run must be 1 to 99");
    if (o.name.empty() || o.name.find_first_of("/\\ ") != std::string::npos)
        throw GenErrOption(__LINE__, "name must be one word without a folder");
    for (const double a : o.cell)
        if (!within(a, 3.0, 50.0)) throw GenErrOption(__LINE__, "cell edges must be 3 to 50 A");
    if (!std::isnan(o.omegaStart) && !within(o.omegaStart, -360.0, 360.0))
        throw GenErrOption(__LINE__, "omega start must be -360 to 360 degrees");
    if (!within(o.swing, -40.0, 40.0))
        throw GenErrOption(__LINE__, "swing must be -40 to 40 degrees");
    if (!within(o.chi, -90.0, 90.0)) throw GenErrOption(__LINE__, "chi must be -90 to 90 degrees");
    if (!within(o.phi, -360.0, 360.0))
        throw GenErrOption(__LINE__, "phi must be -360 to 360 degrees");
    if (!within(o.distCm, 2.0, 15.0)) throw GenErrOption(__LINE__, "distance must be 2 to 15 cm");
    if (!within(o.pixPerCm, 10.0, 500.0))
        throw GenErrOption(__LINE__, "pixels per cm must be 10 to 500");
    if (!within(o.mosaic, 0.01, 5.0))
        throw GenErrOption(__LINE__, "mosaic spread must be 0.01 to 5 degrees");
    if (!within(o.background, 0.0, 1000.0))
        throw GenErrOption(__LINE__, "background must be 0 to 1000 counts");
    // The upper limit is tested against the lower one, so equal limits are allowed and reversed
    // ones are not. The lower limit of 1 also keeps the logarithms in intensityOf finite.
    if (!within(o.imin, 1.0, kMaxIntensity) || !within(o.imax, o.imin, kMaxIntensity))
        throw GenErrOption(__LINE__, "intensities must lie in 1 to 1e8, the least first");
    if (!within(o.dmin, 0.5, 10.0)) throw GenErrOption(__LINE__, "dmin must be 0.5 to 10 A");
    for (const double b : o.beamOff)
        if (!within(b, -50.0, 50.0))
            throw GenErrOption(__LINE__, "beam error must be -50 to 50 pixels");
}

// A spot is the cloud of points about its lattice point that diffract into it: spread across
// the diffracted ray by the beam's divergence (the same angle for every reflection) and along
// the scan by the crystal's mosaic spread within the scattering plane. Each point diffracts
// where and when it crosses the sphere, so the spot moves on the detector as the scan goes on.
// To first order it is a Gaussian in (x, y, scan) whose covariance is J J^T, J being the
// change of position and crossing per unit spread, taken by central differences.
struct SpotShape {
    // Stays zero when spotShape fails, which genPlan relies on when it works out the edge margin
    // before looking at the result.
    double cov[3][3] = {};  // x, y in raw pixels, scan in frame widths
};

// Works out the spot's spread for one wavelength at its crossing angle. It moves the scattering
// vector v by half a spread either way along three directions, predicts position and crossing
// again each time, and builds the covariance from the differences. It returns false when v does
// not diffract at cross or a moved point has no prediction, and the spot must then be left out.
bool spotShape(const GenOptions& o, const double v[3], double wave, double cross, double dpix,
               SpotShape* out) {
    static const double none3[3] = {0, 0, 0}, none6[6] = {0, 0, 0, 0, 0, 0};
    // Pixels divided by the distance in pixels give the angle in radians: a spread of 1 pixel at
    // 1000 pixels is 0.001.
    const double sigmaRay = o.spotSigma / dpix, width = o.width;
    xrayc::XCMatrix<double> u(3, 3, 0, 0);
    sangUBuild(setting(o, cross), &u, false);
    // the laboratory frame at the crossing: beam along +x, scan axis along z
    const double k = 1.0 / wave;
    double g[3];
    for (int r = 0; r < 3; ++r) g[r] = u(r, 0) * v[0] + u(r, 1) * v[1] + u(r, 2) * v[2];
    // The diffracted ray is the incident beam, of length 1/wave along x, plus the scattering
    // vector. Its length must again be 1/wave, or the lattice point is not on the sphere and the
    // directions below have no meaning.
    const double sv[3] = {g[0] + k, g[1], g[2]};
    const double slen = std::sqrt(sv[0] * sv[0] + sv[1] * sv[1] + sv[2] * sv[2]);
    if (std::fabs(slen - k) > 1e-6 * k) return false;  // not on the sphere at this crossing
    const double sh[3] = {sv[0] / slen, sv[1] / slen, sv[2] / slen};
    double a[3] = {-sh[1], sh[0], 0.0};  // the scan axis across the ray
    // Zero when the ray runs along the scan axis, where no direction across both exists; the test
    // also guards the division.
    const double alen = std::hypot(a[0], a[1]);
    if (alen < 1e-9) return false;
    a[0] /= alen, a[1] /= alen;
    // The ray crossed with a, so b has unit length and stands at right angles to both.
    const double b[3] = {sh[1] * a[2] - sh[2] * a[1], sh[2] * a[0] - sh[0] * a[2],
                         sh[0] * a[1] - sh[1] * a[0]};
    // across the lattice vector within the scattering plane: the direction of s + s0
    double c[3] = {g[0] + 2 * k, g[1], g[2]};
    // At the crossing s and s0 are equally long, so their sum is at right angles to their
    // difference, the lattice vector. A small step along it is a turn of the crystal within the
    // scattering plane.
    const double clen = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    for (double& e : c) e /= clen;
    const double glen = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    const double* axes[3] = {a, b, c};
    // Each angle becomes a length in reciprocal space: the beam's divergence acts on the ray, of
    // length k, and the mosaic spread on the lattice vector, of length glen.
    const double spread[3] = {sigmaRay * k, sigmaRay * k, o.mosaic * kDeg * glen};
    const double h = 0.5;  // of a spread: well within the linear range
    double jac[3][3];
    for (int j = 0; j < 3; ++j) {
        double pt[2][3];
        for (int side = 0; side < 2; ++side) {
            const double t = (side == 0 ? h : -h) * spread[j];
            double vl[3];
            // back to the crystal through the transpose
            for (int r = 0; r < 3; ++r)
                vl[r] =
                    v[r] + t * (u(0, r) * axes[j][0] + u(1, r) * axes[j][1] + u(2, r) * axes[j][2]);
            double xg, yg, r1, r2;
            // The prediction is made at the crossing's own setting, so the moved point is found
            // close to the unmoved one. Coordinates below -9000 are treated as no position.
            if (geoVToXY(vl, wave, setting(o, cross), dpix, none6, zeroSetting(), none3, &xg, &yg,
                         &r1, &r2) != 0 ||
                xg < -9000.0 || yg < -9000.0)
                return false;
            const CoordXYRaw raw{CoordXYGeo(xg, yg)};
            pt[side][0] = raw.m_x;
            pt[side][1] = raw.m_y;
            // Turned from degrees into frame widths. Only differences of this value are used
            // below, so a constant offset in r1 would not matter.
            pt[side][2] = r1 / width;
        }
        // The two points lie 2h = 1 spread apart, so this is the change per unit spread.
        for (int r = 0; r < 3; ++r) jac[r][j] = (pt[0][r] - pt[1][r]) / (2 * h);
    }
    // The three spreads are independent, so their contributions add. A column of (2, 0, 0.1) alone
    // would give 4 for xx, 0.2 for x with scan, and 0.01 for the scan.
    for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q)
            out->cov[r][q] = jac[r][0] * jac[q][0] + jac[r][1] * jac[q][1] + jac[r][2] * jac[q][2];
    return true;
}

// A blob drawn from its covariance: the density across the detector, normalised over the
// pixels it is drawn on, and the crossing at each pixel.
bool makeBlob(double x, double y, double z, double counts, const SpotShape& sh, GenPlan::Blob* bl) {
    // Splits the three-dimensional Gaussian into a density over the detector and, at each pixel, a
    // Gaussian along the scan whose centre shifts with the pixel. genRenderFrame then needs just
    // one weight and one pair of error functions per pixel and frame.
    const double(&cv)[3][3] = sh.cov;
    const double det = cv[0][0] * cv[1][1] - cv[0][1] * cv[1][0];
    // Also refuses NaN. A zero determinant would mean a spot with no width in some direction,
    // which has no inverse below.
    if (!(det > 0) || !(cv[2][2] > 0)) return false;
    bl->x = x, bl->y = y, bl->z = z, bl->counts = counts;
    // The inverse of the detector part of the covariance. Variances of 4 and 1 without correlation
    // give ixx = 0.25, iyy = 1 and ixy = 0.
    bl->ixx = cv[1][1] / det, bl->iyy = cv[0][0] / det, bl->ixy = -cv[0][1] / det;
    // kx and ky say how many frame widths later the crossing comes for each pixel away from the
    // centre, which is how a tilted spot wanders across the detector during the scan.
    bl->kx = cv[2][0] * bl->ixx + cv[2][1] * bl->ixy;
    bl->ky = cv[2][0] * bl->ixy + cv[2][1] * bl->iyy;
    const double cond = cv[2][2] - (bl->kx * cv[0][2] + bl->ky * cv[1][2]);
    bl->sigmaZ = std::sqrt(cv[2][2]);
    // What remains of the scan variance once the pixel is known. For a strongly tilted spot
    // rounding could take it to zero or below, so a floor of a millionth of the full variance
    // keeps the root real and the later division by sz finite.
    bl->sz = std::sqrt(std::max(cond, 1e-6 * cv[2][2]));
    // Rounded up, so the box covers the full reach; the long axis of a tilted spot is already
    // contained in the variances along x and y.
    bl->rx = static_cast<int>(std::ceil(GenPlan::Blob::kReach * std::sqrt(cv[0][0])));
    bl->ry = static_cast<int>(std::ceil(GenPlan::Blob::kReach * std::sqrt(cv[1][1])));
    // the drawn pixels' weights add up to one, whatever the spread, so a spot wholly on the
    // detector holds exactly its counts
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    double sum = 0;
    // The centre lies between x0 and x0 + 1, hence one more pixel on the upper side.
    // genRenderFrame must loop over this same box with the same weight, or the spot's counts no
    // longer add up.
    for (int py = y0 - bl->ry; py <= y0 + bl->ry + 1; ++py)
        for (int px = x0 - bl->rx; px <= x0 + bl->rx + 1; ++px) sum += bl->weight(px, py);
    if (!(sum > 0)) return false;
    bl->norm = 1.0 / sum;
    return true;
}

// An empty folder leaves the bare name, so the file goes to the current directory and not to the
// root.
std::string inDir(const GenOptions& o, const std::string& file) {
    return o.dir.empty() ? file : o.dir + "/" + file;
}

// Writes text through a temporary beside the target.
void writeText(const std::string& name, const std::string& text) {
    // Each step is checked, and commit comes last because it is what puts the finished text under
    // the target's name.
    xrayc::XCTempFile out;
    std::string why;
    if (out.open(name, "", false, &why) != 0) throw GenErrWrite(__LINE__, name, why);
    if (out.file().puts(text) != 0) throw GenErrWrite(__LINE__, name, "write failed");
    if (out.commit(&why) != 0) throw GenErrWrite(__LINE__, name, why);
}

// Sets a header item and rewrites its one record in the open file. This depends on the header
// standing at the start of the file with its records in the same order as in memory. The frame's
// own header in memory is changed too.
void patchRecord(xrayc::XCFile& f, xrayc::XCHdr& h, xrayc::hdrItemNum item, const char* mnem,
                 const std::string& value, const std::string& name) {
    h.put(item, value);
    const char* d = h.data();
    for (int r = 0; r < xrayc::hdrNRECORDS; ++r) {
        const char* rec = d + static_cast<size_t>(r) * xrayc::hdrRECSIZE;
        // Compares a fixed number of bytes, so mnem has to be padded to the full mnemonic length.
        // The first record that matches is the one rewritten.
        if (std::memcmp(rec, mnem, xrayc::hdrMNEMSIZE) != 0) continue;
        // Record r starts r record lengths into the file: with 80 characters each, record 3 is at
        // byte 240.
        if (f.seek(static_cast<long>(r) * xrayc::hdrRECSIZE, xrayc::XCFile::beg) != 0 ||
            f.write(rec, xrayc::hdrRECSIZE) != 0)
            throw GenErrWrite(__LINE__, name, "header record");
        return;
    }
    throw GenErrWrite(__LINE__, name, std::string("no header record ") + mnem);
}

}  // namespace

// Frames are counted from 0 in the code and from 1 in the names: frame 0 of run 1 ends in
// _01_0001.qfrm.
std::string genFrameName(const GenOptions& opt, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "_%02d_%04d.qfrm", opt.run, i + 1);
    return inDir(opt, opt.name + buf);
}

std::string genKrpName(const GenOptions& opt) {
    return inDir(opt, opt.name + ".krp");
}

std::string genTruthName(const GenOptions& opt) {
    return inDir(opt, opt.name + "_truth.txt");
}

std::string genTruthReflName(const GenOptions& opt) {
    return inDir(opt, opt.name + "_truth.raw");
}

std::string genConfigureName(const GenOptions& opt) {
    return inDir(opt, opt.name + "_configure.tvk");
}

std::string genOverridesName(const GenOptions& opt) {
    return inDir(opt, opt.name + "_overrides.txt");
}

// States the real scan for a run whose frame headers describe another one. /IAXIS=2 agrees with
// the axis number genRenderFrame writes for an omega scan, and the angles come from the same
// options the plan is built from.
std::string genOverrides(const GenOptions& opt) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "/IAXIS=2 /2THETA=%.4f /OMEGA=%.4f /PHI=%.4f /CHI=%.4f /WIDTH=%.5f", opt.swing,
                  genOmegaStart(opt), opt.phi, opt.chi, opt.width);
    return buf;
}

// The default is 60 s for each degree, so a frame of 0.5 degrees gets 30 s.
double genSeconds(const GenOptions& opt) {
    return std::isnan(opt.seconds) ? 60.0 * opt.width : opt.seconds;
}

// By default the scan is centred on zero: ten frames of 0.5 degrees run from -2.5 to 2.5.
double genOmegaStart(const GenOptions& opt) {
    return std::isnan(opt.omegaStart) ? -0.5 * opt.frames * opt.width : opt.omegaStart;
}

// Fixes everything about the run except the noise. It sets the detector and coordinate settings
// first, since the predictions read them, then builds the orientation matrices, and last tries
// every index triple within the resolution limit at both of its crossings. Those settings are
// process-wide, so a second plan replaces the first one's; render and write a run before planning
// another with a different geometry.
GenPlan genPlan(const GenOptions& opt) {
    checkOptions(opt);
    GenPlan p;
    p.opt = opt;
    const int n = opt.size;

    // The detector, as CONFIGURE will give it to the program.
    const xrayc::FrmDetType type = opt.ccd ? xrayc::FRM_TRELMCCD : xrayc::FRM_MIRAL;
    // These constants take part in the Lorentz and absorption factors below. They must agree with
    // the configure text, or a program that reads the text would correct the intensities
    // differently.
    PhysChar phys(type);
    phys.init(type);
    phys.m_fPixPerCm = static_cast<float>(opt.pixPerCm);
    phys.m_fCmToGrid = 0.0f;
    phys.m_fAirMu = 0.0f;
    phys.m_fFaceTrn = 1.0f;
    phys.m_fPhosphorEfficiency = 1.0f;
    // an unpolarised beam (a filter, no monochromator), as INTEGRATE's default /TTM=0 gives
    phys.m_fCos2tM = 1.0f;
    phys.setUpMosaic(1, 1, n, n, nullptr, nullptr);
    if (opt.ccd) {
        p.bias = 32;
        p.readNoiseE = 12.0f;
        p.ePerADU = 2.0f;
        p.ePerPhoton = 8.0f;  // so 4 counts a photon
        // 8 / 2 = 4 counts for a photon, and a read noise of 12 / 2 = 6 counts.
        p.gain = p.ePerPhoton / p.ePerADU;
        p.readNoiseCounts = p.readNoiseE / p.ePerADU;
    }
    const float readnoise = p.readNoiseE, eperadu = p.ePerADU, eperphoton = p.ePerPhoton;
    char cfg[512];
    std::snprintf(
        cfg, sizeof cfg,
        "CONFIGURE zenta.ini /DETECTOR=%d /PIXPERCM=%.4f /CMTOGRID=0.000 /AIRMU=0.00000 &\n"
        " /FACETRN=1.00000 /PHOSPHOR_ABS=1.00000 /VERTICAL_TILT=0.00000 &\n"
        " /READNOISE=%.3f /EPERADU=%.3f /EPERPHOTON=%.3f /BIAS=%d &\n"
        " /FULLSCALE=1000000 /XMOSAIC=1 /YMOSAIC=1\n",
        static_cast<int>(type), opt.pixPerCm, readnoise, eperadu, eperphoton, p.bias);
    p.configure = cfg;

    // Process-wide settings the prediction and the coordinates read.
    xrayc::frmSetPixelsPerCm(static_cast<float>(opt.pixPerCm), 0.0f);
    xrayc::frmSetFrameSize(n, n);
    xrayc::frmSetEsdParams(type, readnoise, eperadu, eperphoton, p.bias, 1000000);
    coordSetFrameSize(n, n);
    coordSetLinear(true);
    // the beam on the frame's centre, so a spot and its mirror image both fall on the frame
    p.beamX = p.beamY = 0.5 * (n - 1);
    // Pixel centres are whole numbers, so the middle of 512 pixels is 255.5, between pixels 255
    // and 256.
    coordSetUnwarpedBeamCenter(static_cast<float>(p.beamX), static_cast<float>(p.beamY));
    sangSetTau(0.0);
    p.distCm = opt.distCm;
    p.background = static_cast<float>(opt.background);
    // Has to follow the pixels-per-cm setting above, which the conversion from cm reads.
    const double dpix = xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(opt.distCm)));

    // UB = Ry(tilt) B, B = diag(1/a, 1/b, 1/c); the twin turned by 2 about a* + b*.
    for (int i = 0; i < 3; ++i) p.cell[i] = opt.cell[i] * opt.cellScale;
    p.cell[3] = p.cell[4] = p.cell[5] = 90.0;
    const double c = std::cos(kTiltDeg * kDeg), s = std::sin(kTiltDeg * kDeg);
    const double ry[3][3] = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
    // Stored by columns: ort[0..2] is a*, ort[3..5] b*, ort[6..8] c*. With right angles each
    // reciprocal edge is 1 / edge, so a = 10 A gives a* = (0.0866, 0, -0.05) after the 30 degree
    // turn.
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) p.ort[0][r + 3 * col] = ry[r][col] / p.cell[col];
    {
        double nv[3];
        for (int r = 0; r < 3; ++r) nv[r] = p.ort[0][r] + p.ort[0][r + 3];
        const double len = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
        // The formula for the half turn, 2 n n^T - 1, is a rotation only for a unit vector n.
        for (double& e : nv) e /= len;
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) {
                double v = 0;
                for (int m = 0; m < 3; ++m)
                    v += (2.0 * nv[r] * nv[m] - (r == m ? 1.0 : 0.0)) * p.ort[0][m + 3 * col];
                p.ort[1][r + 3 * col] = v;
            }
    }

    const double w0 = genOmegaStart(opt);
    const double w1 = w0 + opt.frames * opt.width;
    // the doublet, or its mean alone
    const int nw = opt.singleWave ? 1 : 2;
    const double waves[2] = {opt.singleWave ? kWave : kAlpha1, kAlpha2};
    // With the ratio of 2 the doublet shares the counts as 2/3 and 1/3. For a single wavelength
    // the second weight is not zero, but it multiplies zeros in the means below and its blob is
    // never made.
    const double wt[2] = {opt.singleWave ? 1.0 : kRatio / (1 + kRatio), 1 / (1 + kRatio)};
    const double a1 = waves[0], a2 = opt.singleWave ? kWave : kAlpha2;
    const double zeros4[4] = {0, 0, 0, 0};
    const double none3[3] = {0, 0, 0};
    const double none6[6] = {0, 0, 0, 0, 0, 0};
    const double beam[2] = {p.beamX, p.beamY};
    const SangAngles noZeros = zeroSetting();
    xrayc::XCVector<double> axisd(3, 0);
    xrayc::XCVector<float> axis(3, 0);
    // With right angles no reflection of spacing dmin or more has an index beyond edge / dmin: 10
    // A and 0.75 A give 13.
    const int hmax = static_cast<int>(p.cell[0] / opt.dmin);
    const int kmax = static_cast<int>(p.cell[1] / opt.dmin);
    const int lmax = static_cast<int>(p.cell[2] / opt.dmin);

    for (int comp = 0; comp < (opt.twin ? 2 : 1); ++comp) {
        Orientation ori;
        ori.set(p.ort[comp], dpix, kWave, a1, a2, kRatio, beam, none6, zeros4, none3);
        const double* ub = p.ort[comp];
        for (int h = -hmax; h <= hmax; ++h)
            for (int k = -kmax; k <= kmax; ++k)
                for (int l = -lmax; l <= lmax; ++l) {
                    // The origin has no direction and would divide by zero below.
                    if (h == 0 && k == 0 && l == 0) continue;
                    double v[3];
                    for (int r = 0; r < 3; ++r) v[r] = ub[r] * h + ub[r + 3] * k + ub[r + 6] * l;
                    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                    const double d = 1.0 / len;
                    if (d < opt.dmin) continue;
                    double xg, yg, rot1, rot2;
                    const SangAngles mid = setting(opt, 0.5 * (w0 + w1));
                    // This first prediction, from the middle of the scan, serves to find the two
                    // angles at which the lattice point crosses the sphere; its position is not
                    // used.
                    if (geoVToXY(v, waves[0], mid, dpix, none6, noZeros, none3, &xg, &yg, &rot1,
                                 &rot2) != 0)
                        continue;
                    for (const double cross : {rot1, rot2}) {
                        // One degree of margin keeps spots that cross just outside the scan,
                        // because their tails still reach into the first or last frames. Such a
                        // spot has z below 0 or above the number of frames.
                        if (cross < w0 - 1.0 || cross > w1 + 1.0) continue;
                        // each wavelength at this crossing
                        double xa[2] = {0, 0}, ya[2] = {0, 0}, wa[2] = {0, 0};
                        bool ok = true;
                        // Predicted again at the crossing, since the two wavelengths diffract at
                        // slightly different places and angles.
                        for (int wv = 0; wv < nw && ok; ++wv) {
                            double r2;
                            ok = geoVToXY(v, waves[wv], setting(opt, cross), dpix, none6, noZeros,
                                          none3, &xa[wv], &ya[wv], &wa[wv], &r2) == 0 &&
                                 xa[wv] > -9000.0 && ya[wv] > -9000.0;
                        }
                        // If either wavelength has no prediction the whole reflection is dropped,
                        // so the doublet is never half there.
                        if (!ok) continue;
                        const CoordXYGeo geoC(wt[0] * xa[0] + wt[1] * xa[1],
                                              wt[0] * ya[0] + wt[1] * ya[1]);
                        // The spot's crossing is the mean weighted by intensity: 1.00 and 1.03
                        // degrees give 1.01.
                        const double omc = wt[0] * wa[0] + wt[1] * wa[1];
                        // each wavelength's spot, whole on the frame
                        GenPlan::Blob bl[2];
                        bool inside = true;
                        for (int wv = 0; wv < nw && inside; ++wv) {
                            SpotShape shape;
                            const CoordXYRaw q{CoordXYGeo(xa[wv], ya[wv])};
                            // The counts are zero for now, because they depend on the Lorentz
                            // factor worked out further down.
                            inside = spotShape(opt, v, waves[wv], wa[wv], dpix, &shape) &&
                                     makeBlob(q.m_x, q.m_y, (wa[wv] - w0) / opt.width, 0.0, shape,
                                              &bl[wv]);
                            // At least 4 pixels and at least three standard deviations from the
                            // edge; a spread of 2 pixels asks for 6.
                            const double mx = std::max(4.0, 3 * std::sqrt(shape.cov[0][0]));
                            const double my = std::max(4.0, 3 * std::sqrt(shape.cov[1][1]));
                            inside = inside && q.m_x >= mx && q.m_y >= my && q.m_x <= n - 1 - mx &&
                                     q.m_y <= n - 1 - my;
                        }
                        if (!inside) continue;
                        const SangAngles at = setting(opt, omc);
                        sangComputeRotationAxis(at, &axisd);
                        for (int i = 0; i < 3; ++i) axis.az(i) = static_cast<float>(axisd.az(i));
                        LpCor lp{};
                        const int st = geoXYToLp(geoC, ori, at, axis, phys, n, n, &lp, nullptr,
                                                 nullptr, h, k, l);
                        // Status -3 rejects the spot; any other status is judged by the factors
                        // themselves. The last test also keeps the division by sp.lpaf below from
                        // meeting zero.
                        if (st == -3 || lp.fLorentz < kMinLorentz || !(lp.fLpAF > 0)) continue;
                        GenSpot sp{};
                        sp.comp = comp + 1;
                        sp.h = h;
                        sp.k = k;
                        sp.l = l;
                        const CoordXYRaw rc(geoC);
                        sp.x = rc.m_x;
                        sp.y = rc.m_y;
                        // Measured from the start of the scan, so a spot in the middle of the
                        // first frame has z = 0.5.
                        sp.z = (omc - w0) / opt.width;
                        sp.d = d;
                        // Brightness is applied after the draw, so intensities may lie outside
                        // imin to imax.
                        sp.itrue = intensityOf(h, k, l, opt) * (comp == 1 ? kTwinFraction : 1) *
                                   opt.brightness;
                        sp.lpaf = lp.fLpAF;
                        sp.sigmaZ = bl[0].sigmaZ;
                        // The inverse of the correction an integration applies. An intensity of
                        // 1000 with a factor of 0.5 means 2000 raw counts, of which alpha-1 gets
                        // 1333 and alpha-2 667.
                        const double counts = sp.itrue / sp.lpaf;
                        for (int wv = 0; wv < nw; ++wv) {
                            bl[wv].counts = counts * wt[wv];
                            // Blobs are stored nw to a spot in the order of the spots, so those of
                            // spot s begin at index nw * s.
                            p.blobs.push_back(bl[wv]);
                        }
                        p.spots.push_back(sp);
                    }
                }
    }
    return p;
}

// Passing 0 to the generators asks for the next number, as genRenderFrame does, so a seed of 0 is
// replaced by 1. Runs with seeds 0 and 1 thus share their noise but not their intensities, which
// use the seed as given.
void genStartNoise(const GenPlan& plan) {
    const int seed = plan.opt.seed == 0 ? 1 : plan.opt.seed;
    xrayc::mthRandomUniform(seed);
    xrayc::mthRandomNormal(seed);
}

// Overwrites the whole frame, pixels and header, so one buffer can serve a run. Frame i takes in
// the scan from i to i + 1 frame widths. With noise on, each call carries the random sequence
// further, and the result depends on the frames rendered before.
void genRenderFrame(const GenPlan& plan, int i, xrayc::XCFrame<unsigned int>* frame) {
    const GenOptions& o = plan.opt;
    const int n = o.size;
    if (frame->nx() != n || frame->ny() != n)
        throw GenErrOption(__LINE__, "frame buffer of the wrong size");

    // Expected counts above the baseline: background, then each spot's share of this frame.
    static std::vector<double> lam;  // reused: a 4096-square frame needs 128 MB
    // Puts every pixel back to the background, wiping the previous frame. The buffer is shared by
    // all calls, so two frames must not be rendered at the same time.
    lam.assign(static_cast<size_t>(n) * n, plan.background);
    const double s2 = std::sqrt(2.0);
    for (const GenPlan::Blob& b : plan.blobs) {
        // a frame beyond the spot's reach along the scan holds nothing of it
        const double zr = GenPlan::Blob::kReach * b.sigmaZ + 1.0;
        // For z = 5.2 and a reach of 2, frames 3 to 7 are drawn and the others skipped.
        if (i + 1 < b.z - zr || i > b.z + zr) continue;
        const int xc = static_cast<int>(std::floor(b.x)), yc = static_cast<int>(std::floor(b.y));
        // The box of makeBlob cut to the frame. The norm was taken over the uncut box, so counts
        // beyond the edge are lost and not moved onto the pixels that remain.
        const int x0 = std::max(0, xc - b.rx), x1 = std::min(n - 1, xc + b.rx + 1);
        const int y0 = std::max(0, yc - b.ry), y1 = std::min(n - 1, yc + b.ry + 1);
        const double c = b.counts * b.norm, rs = 1.0 / (s2 * b.sz);
        for (int y = y0; y <= y1; ++y) {
            double* row = lam.data() + static_cast<size_t>(y) * n;
            for (int x = x0; x <= x1; ++x) {
                const double w = b.weight(x, y);
                if (w == 0.0) continue;
                // this pixel's share of the scan falling on frame i
                const double mu = b.z + b.kx * (x - b.x) + b.ky * (y - b.y);
                // The part of a Gaussian about mu that lies between i and i + 1. Neighbouring
                // frames share a limit, so over a long enough scan the parts add up to one. With
                // mu in the middle of the frame and sz = 0.5 the frame holds 0.683.
                const double fz = 0.5 * (std::erf((i + 1 - mu) * rs) - std::erf((i - mu) * rs));
                row[x] += c * w * fz;
            }
        }
    }

    unsigned int* px = frame->data();
    const size_t npix = static_cast<size_t>(n) * n;
    for (size_t j = 0; j < npix; ++j) {
        double v;
        if (!o.noise) {
            v = plan.bias + lam[j];
        } else if (!o.ccd) {
            v = xrayc::mthRandomPoisson(lam[j], 0);
        } else {
            // The noise is that of photons, not counts: 40 expected counts at 4 a photon are 10
            // photons, whose spread of 3.16 becomes 12.6 counts. The read noise is added on top.
            v = plan.bias + plan.gain * xrayc::mthRandomPoisson(lam[j] / plan.gain, 0) +
                plan.readNoiseCounts * xrayc::mthRandomNormal(0);
        }
        // Rounds to the nearest count. Read noise can push a value below zero, and turning a
        // negative double into an unsigned integer is undefined, so it is held at 0 first.
        px[j] = static_cast<unsigned int>(std::max(0.0, std::floor(v + 0.5)));
    }

    xrayc::XCHdr& h = frame->header();
    // Must come before the items are put, as it starts the header anew for this frame.
    h.init(o.name, n, n);
    h.put(xrayc::hdrNPIXELBYTES, 4);
    h.put(xrayc::hdrSITE, std::string("ZENTA"));
    h.put(xrayc::hdrMODEL, std::string("SYNTHETIC"));
    h.put(xrayc::hdrUSER, std::string("zenta_gen"));
    h.put(xrayc::hdrSAMPLEID, o.name);
    h.put(xrayc::hdrSETNAME, o.name);
    h.put(xrayc::hdrRUN, o.run);
    h.put(xrayc::hdrNUMBER, i + 1);
    h.put(xrayc::hdrNFRAMES, o.frames);
    const float secs = static_cast<float>(genSeconds(o));
    h.put(xrayc::hdrCUMULATIVE, secs);
    h.put(xrayc::hdrELAPSED_REQ, secs);
    h.put(xrayc::hdrELAPSED_ACT, secs);
    const float width = static_cast<float>(o.width);
    h.put(xrayc::hdrRANGE, width);
    h.put(xrayc::hdrINCREMENT, width);
    h.put(xrayc::hdrNSTEPS, 1);
    // This changes the header alone; the pixels are still those of the omega scan. Reading such a
    // run correctly takes the text from genOverrides.
    if (o.overrides) {
        // as converted frames may come: a phi scan from 0 at zero angles
        const float scan = static_cast<float>(i * o.width);
        const float angles[4] = {0.0f, 0.0f, scan, 0.0f};
        h.put(xrayc::hdrSTART, scan);
        h.put(xrayc::hdrANGLES, angles, 4);
        h.put(xrayc::hdrAXIS, 3);
    } else {
        // Worked out from i each time rather than added up from frame to frame, so rounding does
        // not build up over a long run.
        const float omega = static_cast<float>(genOmegaStart(o) + i * o.width);
        const float angles[4] = {static_cast<float>(o.swing), omega, static_cast<float>(o.phi),
                                 static_cast<float>(o.chi)};
        h.put(xrayc::hdrSTART, omega);
        h.put(xrayc::hdrANGLES, angles, 4);
        // The axis number counts the angles from 1: 2 is omega, angles[1], and the 3 in the other
        // branch is phi, angles[2].
        h.put(xrayc::hdrAXIS, 2);
    }
    h.put(xrayc::hdrTARGET, std::string("MO"));
    h.put(xrayc::hdrSOURCEKV, 50.0f);
    h.put(xrayc::hdrSOURCEMA, 40.0f);
    const float cell[6] = {static_cast<float>(plan.cell[0]),
                           static_cast<float>(plan.cell[1]),
                           static_cast<float>(plan.cell[2]),
                           90.0f,
                           90.0f,
                           90.0f};
    h.put(xrayc::hdrCELL, cell, 6);
    float ort[9];
    // The header has room for one matrix, so a twinned run shows the first component here; both
    // are in the .krp file.
    for (int k = 0; k < 9; ++k) ort[k] = static_cast<float>(plan.ort[0][k]);
    h.put(xrayc::hdrMATRIX, ort, 9);
    // The true beam centre. The error in beamOff goes into the .krp file and not into the frames.
    const float centre[2] = {static_cast<float>(plan.beamX), static_cast<float>(plan.beamY)};
    h.put(xrayc::hdrCENTER, centre, 2);
    h.put(xrayc::hdrDISTANCE, static_cast<float>(plan.distCm));
    const float waves[3] = {static_cast<float>(kWave),
                            static_cast<float>(o.singleWave ? kWave : kAlpha1),
                            static_cast<float>(o.singleWave ? kWave : kAlpha2)};
    h.put(xrayc::hdrWAVELENGTHS, waves, 3);
    const float linear[2] = {1.0f, 0.0f};
    h.put(xrayc::hdrLINEAR, linear, 2);
    char det[96];
    // model, pixels per cm, cm to grid, circular, brass spacing, window, accurate timing
    std::snprintf(det, sizeof det, "%s %.4f 0.0 0 0.254 0 1", o.ccd ? "CCD-SYNTH" : "DVR-SYNTH",
                  o.pixPerCm);
    h.put(xrayc::hdrDETTYPE, std::string(det));
    const int nexp[5] = {1, plan.bias, plan.bias, 1, 0};  // exposures, A/D bias, baseline
    h.put(xrayc::hdrNEXP5, nexp, 5);
    // read noise, electrons per count, electrons per photon, baseline, full scale
    const float ccd[5] = {plan.readNoiseE, plan.ePerADU, plan.ePerPhoton,
                          static_cast<float>(plan.bias), 1000000.0f};
    h.put(xrayc::hdrCCDPARM, ccd, 5);
}

// Expects the frame genRenderFrame has just filled for the same i; a different i would store it
// under the wrong name.
std::string genWriteFrame(const GenPlan& plan, int i, xrayc::XCFrame<unsigned int>* frame) {
    const std::string name = genFrameName(plan.opt, i);
    xrayc::XCTempFile out;
    std::string why;
    if (out.open(name, "", true, &why) != 0) throw GenErrWrite(__LINE__, name, why);
    frame->write(out.file(), xrayc::VALLOR);
    // The writer stamps the clock and the temporary's name; a synthetic run carries a fixed
    // stamp and its own name instead, so that two runs give the same bytes. Only those two
    // 80-character records of the header on disk are rewritten.
    const size_t slash = name.rfind('/');
    // Both records are patched while the file is still a temporary, so a frame with the clock's
    // stamp never appears under the final name.
    patchRecord(out.file(), frame->header(), xrayc::hdrCREATED, "CREATED:", kCreated, name);
    // Without the folder, so the same run written to two places gives equal files.
    patchRecord(out.file(), frame->header(), xrayc::hdrFILENAME,
                "FILENAM:", slash == std::string::npos ? name : name.substr(slash + 1), name);
    if (out.commit(&why) != 0) throw GenErrWrite(__LINE__, name, why);
    return name;
}

// Writes the parameter file, the truth as text and as reflections, the detector constants and, if
// asked for, the overrides. Any failure throws, and files finished before it stay in place.
void genWriteSideFiles(const GenPlan& plan) {
    const GenOptions& o = plan.opt;
    const int ncomp = o.twin ? 2 : 1;

    KRP k;
    k.setProgram("zenta_gen");
    k.setVersion("1.0");
    k.setCrystalID(o.name);
    k.setTitle("Synthetic rotation run " + o.name);
    k.setChem("?");
    k.setNumComponents(ncomp);
    for (int c = 0; c < ncomp; ++c) {
        float cell[6], sd[6], ort[9];
        for (int i = 0; i < 6; ++i) {
            cell[i] = static_cast<float>(plan.cell[i]);
            // Nominal errors, 0.001 A for edges and 0.01 degrees for angles.
            sd[i] = i < 3 ? 0.001f : 0.01f;
        }
        for (int i = 0; i < 9; ++i) ort[i] = static_cast<float>(plan.ort[c][i]);
        k.setCell(cell, c);
        k.setCellSD(sd, c);
        // The product of the edges is the volume because the angles are 90 degrees.
        k.setVol(static_cast<float>(plan.cell[0] * plan.cell[1] * plan.cell[2]), c);
        k.setVolSD(0.1f, c);
        k.setOrt(ort, c);
    }
    k.setTarget("Mo");
    k.setAlphaBar(static_cast<float>(kWave));
    k.setAlpha1(static_cast<float>(o.singleWave ? kWave : kAlpha1));
    k.setAlpha2(static_cast<float>(o.singleWave ? kWave : kAlpha2));
    k.setAlphaRatio(static_cast<float>(kRatio));
    k.setOmgMin(static_cast<float>(genOmegaStart(o)));
    k.setOmgMax(static_cast<float>(genOmegaStart(o) + o.frames * o.width));
    // a detector that never swings keeps the file's default range
    if (o.swing != 0.0) {
        k.setTthMin(static_cast<float>(o.swing));
        k.setTthMax(static_cast<float>(o.swing));
    }
    k.setPhiMin(static_cast<float>(o.phi));
    k.setPhiMax(static_cast<float>(o.phi));
    k.setChiMin(static_cast<float>(o.chi));
    k.setChiMax(static_cast<float>(o.chi));
    // The one place where the beam error enters: the parameter file starts off by beamOff while
    // the spots sit at the true centre, which leaves a known error to be refined away.
    k.setXCen(static_cast<float>(plan.beamX + o.beamOff[0]));
    k.setYCen(static_cast<float>(plan.beamY + o.beamOff[1]));
    k.setDist(static_cast<float>(plan.distCm));
    k.setFrameRows(o.size);
    k.setFrameCols(o.size);
    k.m_bHasSMAP = true;
    // Entries beyond the components in use are cleared, so none keeps an earlier value.
    for (int c = 0; c < KRP_MAXCOMP; ++c) k.m_iMap[c] = c < ncomp ? 1 : 0;
    k.setCrySys(5, 0);
    k.setLattice(0, 0);
    k.setLaue("mmm", 0);
    k.setPointGp("mmm", 0);
    k.m_bHasSymm[0] = true;
    k.write(genKrpName(o), "", true);

    std::ostringstream t;
    t << "# Truth of the synthetic run " << o.name << ", seed " << o.seed << "\n"
      << "# x, y: raw pixels, pixel centres at whole numbers; z: frame widths from the start\n"
      << "# of the first frame; I_true: corrected intensity; raw counts = I_true / LpAF\n"
      << "#    h    k    l          x          y          z        d       I_true       LpAF"
         "  comp sigmaZ\n";
    char line[160];
    for (const GenSpot& s : plan.spots) {
        // genReadTruth reads these columns back in this order, so a change here needs the same
        // change there. The table is rounded, positions to four decimals and intensities to three.
        std::snprintf(line, sizeof line,
                      "%6d %4d %4d %10.4f %10.4f %10.4f %8.4f %12.3f %10.6f %5d %7.4f\n", s.h, s.k,
                      s.l, s.x, s.y, s.z, s.d, s.itrue, s.lpaf, s.comp, s.sigmaZ);
        t << line;
    }
    writeText(genTruthName(o), t.str());

    // The same truth as a reflection file, so the reflection-file commands have a run to work
    // on; sigma is the counting error of the true intensity.
    int ier = 0;
    RfFile* rf = rfOpen(genTruthReflName(o), "", "w", &ier);
    if (rf == nullptr)
        throw xrayc::XCErr(0, ier, "Can't write the truth reflection file: " + genTruthReflName(o),
                           "GEN", __LINE__);
    try {
        for (const GenSpot& s : plan.spots) {
            RfReflection r;
            r.iHKLs = HKLs(s.h, s.k, s.l, 0, 0, 0);
            r.fI = static_cast<float>(s.itrue);
            // An intensity of 10000 gets a sigma of 100.
            r.fSigma = static_cast<float>(std::sqrt(s.itrue));
            r.iBatNo = 1;
            r.xyzObs[0] = r.xyzPred[0] = static_cast<float>(s.x);
            r.xyzObs[1] = r.xyzPred[1] = static_cast<float>(s.y);
            r.xyzObs[2] = r.xyzPred[2] = static_cast<float>(s.z);
            r.fCorLPAF = static_cast<float>(s.lpaf);
            // This is sin(theta) / lambda = 1 / (2d) times 10000, rounded: d = 2.5 A gives 2000.
            r.iSTL = static_cast<int>(std::lround(5000.0 / s.d));
            r.fPkFrac = 1.0f;
            r.iComponentNum = s.comp;
            rfWrite(rf, r, 0);
        }
    } catch (...) {
        delete rf;  // unclosed: the target keeps what it had
        throw;
    }
    // Data held back in buffers may fail to reach the disk only now, so the result of closing
    // counts as much as that of writing.
    if (rfClose(rf) != 0)
        throw xrayc::XCErr(0, EIO, "Can't write the truth reflection file: " + genTruthReflName(o),
                           "GEN", __LINE__);
    writeText(genConfigureName(o),
              "! Detector constants of the synthetic run " + o.name + "\n" + plan.configure);
    // Without this option the frame headers already state the true scan, and no such file is
    // written.
    if (o.overrides) writeText(genOverridesName(o), genOverrides(o) + "\n");
}

// The plan comes first, so bad options are refused before a folder or file is made. The noise is
// started once for the whole run and the frames follow in order, which makes a run repeatable from
// its options. The side files come last; if a frame fails they are not written, while earlier
// frames remain.
GenPlan genRun(const GenOptions& opt) {
    GenPlan plan = genPlan(opt);
    std::error_code ec;
    // An existing folder is not an error; an empty name means the current directory and needs
    // none.
    if (!opt.dir.empty()) std::filesystem::create_directories(opt.dir, ec);
    if (ec) throw GenErrWrite(__LINE__, opt.dir, ec.message());
    genStartNoise(plan);
    xrayc::XCFrame<unsigned int> frame(opt.name, opt.size, opt.size);
    for (int i = 0; i < opt.frames; ++i) {
        genRenderFrame(plan, i, &frame);
        genWriteFrame(plan, i, &frame);
    }
    genWriteSideFiles(plan);
    return plan;
}

// Returns the spots in the order of the file, which is the order of the plan's list. Values carry
// the table's rounding, so compare them with a plan's spots within a tolerance.
std::vector<GenSpot> genReadTruth(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw GenErrTruth(__LINE__, file);
    std::vector<GenSpot> v;
    std::string line;
    while (std::getline(in, line)) {
        // Skips empty lines and the heading, whose lines start with #.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream is(line);
        GenSpot s{};
        // A line with a missing or unreadable number fails the whole file instead of being
        // skipped, so a damaged table can't pass for a shorter run. Text after the last column is
        // ignored.
        if (!(is >> s.h >> s.k >> s.l >> s.x >> s.y >> s.z >> s.d >> s.itrue >> s.lpaf >> s.comp >>
              s.sigmaZ))
            throw GenErrTruth(__LINE__, file);
        v.push_back(s);
    }
    return v;
}
