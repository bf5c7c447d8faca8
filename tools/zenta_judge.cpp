#include "tools/zenta_judge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "reflections/rf_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/img_lib.h"

namespace {

const char* const Facility = "ZJDG";
const int FacilityNumber = 2051;
const int DbgLevel = 10;

class JudgeErr : public xrayc::XCErr {
  public:
    JudgeErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class JudgeErrRead : public JudgeErr {
  public:
    JudgeErrRead(int line, const std::string& name)
        : JudgeErr(1, line, "Can't read reflection file " + name) {}
};

class JudgeErrFrame : public JudgeErr {
  public:
    JudgeErrFrame(int line, const std::string& name)
        : JudgeErr(2, line, "Can't read frame " + name + " of the run judged") {}
};

using Hkl = std::tuple<int, int, int, int>;  // h, k, l, component

// A truth reflection's box: the union of its wavelengths' spots, boxSigmas each way.
struct Box {
    int x0 = 0, x1 = -1, y0 = 0, y1 = -1, f0 = 0, f1 = -1;
    bool overlaps(const Box& b) const {
        return x0 <= b.x1 && b.x0 <= x1 && y0 <= b.y1 && b.y0 <= y1 && f0 <= b.f1 && b.f0 <= f1;
    }
    long voxels() const { return static_cast<long>(x1 - x0 + 1) * (y1 - y0 + 1) * (f1 - f0 + 1); }
};

// The share of a Gaussian of centre c and spread s between a and b.
double share(double a, double b, double c, double s) {
    const double k = 1.0 / (std::sqrt(2.0) * s);
    return 0.5 * (std::erf((b - c) * k) - std::erf((a - c) * k));
}

// What the judge knows of one truth reflection.
struct Truth {
    const GenSpot* s = nullptr;
    Box box;
    double sx = 0, sy = 0, sz = 0;  // the spread of its first wavelength's spot
    bool eligible = false;  // complete on the frames and in the sweep, no other box enters its
    bool strong = false;    // eligible and strong
    double plain = 0;       // the plain sum less the true background, counts
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const size_t m = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(m), v.end());
    const double hi = v[m];
    if (v.size() % 2 == 1) return hi;
    return 0.5 * (hi + *std::max_element(v.begin(), v.begin() + static_cast<long>(m)));
}

double shareWithin(const std::vector<double>& ratios, double tol) {
    if (ratios.empty()) return 0;
    long n = 0;
    for (const double r : ratios) n += std::fabs(r - 1.0) <= tol ? 1 : 0;
    return static_cast<double>(n) / static_cast<double>(ratios.size());
}

// The boxes of the truth reflections; blobs are the plan's, nw of them a reflection in order.
std::vector<Truth> truthBoxes(const GenPlan& plan, const JudgeOptions& o) {
    const GenOptions& g = plan.opt;
    const size_t nw = plan.spots.empty() ? 1 : plan.blobs.size() / plan.spots.size();
    std::vector<Truth> t(plan.spots.size());
    for (size_t i = 0; i < t.size(); ++i) {
        Truth& r = t[i];
        r.s = &plan.spots[i];
        double xlo = 1e30, xhi = -1e30, ylo = 1e30, yhi = -1e30, zlo = 1e30, zhi = -1e30;
        for (size_t w = 0; w < nw; ++w) {
            const GenPlan::Blob& b = plan.blobs[i * nw + w];
            // the spread across the detector from the inverse covariance
            const double det = b.ixx * b.iyy - b.ixy * b.ixy;
            const double sx = std::sqrt(b.iyy / det), sy = std::sqrt(b.ixx / det);
            if (w == 0) r.sx = sx, r.sy = sy, r.sz = b.sigmaZ;
            xlo = std::min(xlo, b.x - o.boxSigmas * sx),
            xhi = std::max(xhi, b.x + o.boxSigmas * sx);
            ylo = std::min(ylo, b.y - o.boxSigmas * sy),
            yhi = std::max(yhi, b.y + o.boxSigmas * sy);
            zlo = std::min(zlo, b.z - o.boxSigmas * b.sigmaZ);
            zhi = std::max(zhi, b.z + o.boxSigmas * b.sigmaZ);
        }
        r.box = {static_cast<int>(std::floor(xlo + 0.5)), static_cast<int>(std::ceil(xhi - 0.5)),
                 static_cast<int>(std::floor(ylo + 0.5)), static_cast<int>(std::ceil(yhi - 0.5)),
                 static_cast<int>(std::floor(zlo)),       static_cast<int>(std::floor(zhi))};
        r.eligible = r.box.x0 >= 0 && r.box.y0 >= 0 && r.box.x1 < g.size && r.box.y1 < g.size &&
                     zlo >= 0.0 && zhi <= g.frames;
    }
    // What other reflections put into a box, as a share of its own counts: from each neighbour
    // whose box meets it, the neighbour's counts times the share of its Gaussian inside (the
    // spreads taken along the axes, which is close enough to tell a clean box from a shared
    // one). Sorted by the first frame, a sweep over the later ones.
    std::vector<size_t> order(t.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return t[a].box.f0 < t[b].box.f0; });
    std::vector<double> foreign(t.size(), 0.0);
    const auto into = [&](const Truth& from, const Truth& to) {
        const Box& b = to.box;
        return from.s->itrue / from.s->lpaf * share(b.x0 - 0.5, b.x1 + 0.5, from.s->x, from.sx) *
               share(b.y0 - 0.5, b.y1 + 0.5, from.s->y, from.sy) *
               share(b.f0, b.f1 + 1, from.s->z, from.sz);
    };
    for (size_t a = 0; a < order.size(); ++a)
        for (size_t b = a + 1; b < order.size() && t[order[b]].box.f0 <= t[order[a]].box.f1 + 1;
             ++b) {
            Truth& p = t[order[a]];
            Truth& q = t[order[b]];
            Box wide = p.box;  // within two spreads of the box's edge
            wide.x0 -= 8, wide.x1 += 8, wide.y0 -= 8, wide.y1 += 8, wide.f1 += 1;
            if (!wide.overlaps(q.box)) continue;
            foreign[order[a]] += into(q, p);
            foreign[order[b]] += into(p, q);
        }
    for (size_t i = 0; i < t.size(); ++i) {
        Truth& r = t[i];
        const double counts = r.s->itrue / r.s->lpaf;
        r.eligible = r.eligible && foreign[i] <= o.maxForeign * counts;
        const double sigma =
            std::sqrt(counts + static_cast<double>(r.box.voxels()) * plan.background);
        r.strong = r.eligible && counts >= o.strongIOverSigma * sigma;
    }
    return t;
}

// The plain sum of each strong reflection's box over the frames as written.
void plainSums(const GenPlan& plan, std::vector<Truth>* truth) {
    const GenOptions& g = plan.opt;
    std::vector<Truth*> strong;
    for (Truth& r : *truth)
        if (r.strong) strong.push_back(&r);
    if (strong.empty()) return;
    xrayc::XCFrame<unsigned int> frame(g.name, g.size, g.size);
    for (int f = 0; f < g.frames; ++f) {
        bool wanted = false;
        for (const Truth* r : strong) wanted = wanted || (r->box.f0 <= f && f <= r->box.f1);
        if (!wanted) continue;
        const std::string name = genFrameName(g, f);
        try {
            xrayc::XCFile file(name, "", "rb");
            frame.read(file);
        } catch (const xrayc::XCErr&) {
            throw JudgeErrFrame(__LINE__, name);
        }
        if (frame.nx() != g.size || frame.ny() != g.size) throw JudgeErrFrame(__LINE__, name);
        const unsigned int* px = frame.data();
        for (Truth* r : strong) {
            if (f < r->box.f0 || f > r->box.f1) continue;
            double sum = 0;
            for (int y = r->box.y0; y <= r->box.y1; ++y)
                for (int x = r->box.x0; x <= r->box.x1; ++x)
                    sum += px[static_cast<size_t>(y) * g.size + x];
            r->plain +=
                sum - plan.background * (r->box.x1 - r->box.x0 + 1) * (r->box.y1 - r->box.y0 + 1);
        }
    }
}

}  // namespace

JudgeFigures judgeRun(const GenPlan& plan, const std::string& rawFile, const JudgeOptions& opt) {
    std::vector<Truth> truth = truthBoxes(plan, opt);
    std::map<Hkl, std::vector<size_t>> byHkl;
    for (size_t i = 0; i < truth.size(); ++i) {
        const GenSpot& s = *truth[i].s;
        byHkl[{s.h, s.k, s.l, s.comp}].push_back(i);
    }

    JudgeFigures f;
    int ier = 0;
    RfFile* fp = rfOpen(rawFile, "", "r", &ier);
    if (fp == nullptr) throw JudgeErrRead(__LINE__, rawFile);
    std::vector<double> ratios, d2, p2;
    std::vector<bool> seen(truth.size(), false);
    RfReflection r;
    const int n = plan.opt.size;
    const double scale = n / 512.0;
    while (rfReadLine(fp, &r) == 0) {
        ++f.records;
        // a record gives the position as users see it, rows from the top at the 512-pixel
        // scale, and frames from the first one's centre; the truth raw pixels from the
        // bottom, and frames from the first one's start
        const double obs[3] = {r.xyzObs[0] * scale, n - 1 - r.xyzObs[1] * scale, r.xyzObs[2] + 0.5};
        const int comp = r.iComponentNum > 0 ? r.iComponentNum : 1;
        const auto it = byHkl.find({r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(), comp});
        if (it == byHkl.end()) {
            ++f.unmatched;
            continue;
        }
        // a reflection seen twice: the truth nearest along the scan, then on the detector
        size_t best = it->second.front();
        double bestD = 1e300;
        for (const size_t i : it->second) {
            const GenSpot& s = *truth[i].s;
            const double dz = obs[2] - s.z, dx = obs[0] - s.x, dy = obs[1] - s.y;
            const double d = dz * dz * 1e4 + dx * dx + dy * dy;
            if (d < bestD) bestD = d, best = i;
        }
        const Truth& t = truth[best];
        const GenSpot& s = *t.s;
        if (std::fabs(obs[2] - s.z) > 5 * s.sigmaZ + 2 ||
            std::hypot(obs[0] - s.x, obs[1] - s.y) > 10) {
            ++f.unmatched;
            continue;
        }
        ++f.matched;
        const bool flagged = r.status.bitmask() != 0;
        f.flagged += flagged ? 1 : 0;
        const double miss = std::fabs(r.fI - s.itrue);
        if (!flagged && miss > opt.offSigmas * r.fSigma && miss > opt.offShare * s.itrue)
            ++f.offUnflagged;
        if (!t.strong || flagged || seen[best]) continue;
        seen[best] = true;
        ratios.push_back(r.fI / s.itrue);
        const double dx = obs[0] - s.x, dy = obs[1] - s.y;
        d2.push_back(dx * dx + dy * dy);
        const double px = r.xyzPred[0] * scale - s.x, py = n - 1 - r.xyzPred[1] * scale - s.y;
        p2.push_back(px * px + py * py);
    }
    if (rfClose(fp) != 0) throw JudgeErrRead(__LINE__, rawFile);

    f.strong = static_cast<int>(ratios.size());
    f.median = median(ratios);
    f.within5 = shareWithin(ratios, 0.05);
    auto rms = [](const std::vector<double>& sq) {
        double sum = 0;
        for (const double v : sq) sum += v;
        return sq.empty() ? 0 : std::sqrt(sum / static_cast<double>(sq.size()));
    };
    f.rms = rms(d2);
    f.predRms = rms(p2);
    f.offShare = f.matched > 0 ? static_cast<double>(f.offUnflagged) / f.matched : 0;

    plainSums(plan, &truth);
    std::vector<double> plain;
    for (const Truth& t : truth)
        if (t.strong) plain.push_back(t.plain / (t.s->itrue / t.s->lpaf));
    f.plainStrong = static_cast<int>(plain.size());
    f.plainMedian = median(plain);
    f.plainWithin5 = shareWithin(plain, 0.05);
    return f;
}

std::string judgeSummary(const JudgeFigures& f) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "%d records (%d matched, %d unmatched, %d flagged); %d strong: median "
                  "I/I_true %.4f, %.1f %% within 5 %%, centroid RMS %.3f px, predicted %.3f px; "
                  "%d unflagged far off (%.2f %%); plain sum of %d strong: median %.4f, %.1f %% "
                  "within 5 %%",
                  f.records, f.matched, f.unmatched, f.flagged, f.strong, f.median, 100 * f.within5,
                  f.rms, f.predRms, f.offUnflagged, 100 * f.offShare, f.plainStrong, f.plainMedian,
                  100 * f.plainWithin5);
    return buf;
}
