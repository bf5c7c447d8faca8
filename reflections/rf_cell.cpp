/*
 * Turns indexed records of a reflection file into a unit cell by least squares. rfComputeCell
 * reads the file once or twice into a selection, then hands that selection to the solver as an
 * untyped pointer. rfComputeCell_FG casts it back and, for the current parameters, fills in the
 * sum of squares and the normal equations. The six fitted numbers are the reciprocal metric
 * tensor, which rfComputeCell turns into reciprocal lengths and angles and then into the direct
 * cell. The caller's vector is written last, after every check has passed.
 */
#include "reflections/rf_cell.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "geometry/geo_lib.h"
#include "reflections/rf_lib.h"
#include "reflections/rf_spotout.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"

namespace {

const char* const Facility = "RF";
constexpr int FacilityNumber = 2003;
constexpr int DbgLevel = 10;

// Supplies the facility, its number and the debug level, so that each class below adds just its
// error number and text; line is the place of the throw.
class RfErr : public xrayc::XCErr {
  public:
    RfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class RfErrOpenCell : public RfErr {
  public:
    RfErrOpenCell(int line, const std::string& name)
        : RfErr(13, line, "Can't open reflection file to determine unit cell: " + name) {}
};

class RfErrShortCell : public RfErr {
  public:
    RfErrShortCell(int line, const std::string& name)
        : RfErr(14, line, "Can't determine unit cell from short-format reflection file: " + name) {}
};

class RfErrShortFile : public RfErr {
  public:
    RfErrShortFile(int line, const std::string& name)
        : RfErr(15, line, "Fewer than 3 reflections; can't determine unit cell: " + name) {}
};

class RfErrSmallHklRange : public RfErr {
  public:
    RfErrSmallHklRange(int line, const std::string& name)
        : RfErr(16, line, "Range of HKLs too small; can't determine unit cell: " + name) {}
};

class RfErrBadCell : public RfErr {
  public:
    RfErrBadCell(int line, const std::string& name)
        : RfErr(17, line, "Can't determine unit cell (cell parameter(s) <= 0) from file: " + name) {
    }
};

// Lets unique_ptr release the handle through rfClose on every way out, exceptions included.
struct Close {
    void operator()(RfFile* fp) const { rfClose(fp); }
};

constexpr int kMaxSelected = 200;
constexpr int kEnough = 100;      // a first pass selecting this many is final
constexpr int kTakenFreely = 49;  // reflections selected before the spread is asked for
constexpr double kDeg = 57.29577951308232;

}  // namespace

// The model is linear in the six parameters, so d serves both as the coefficients and as the
// derivatives of the calculated value. The matrix goes into m_rhs and the vector into m_lhs; both
// are sums, hence the zeroing at each call.
int rfComputeCell_FG(xrayc::MthLSPar* p, int kount, std::string* /*errstr*/, void* userstuff) {
    const auto& sel = *static_cast<const std::vector<RfReflection>*>(userstuff);
    double* a = p->m_rhs.data();  // 6 x 6, symmetric
    double* v = p->m_lhs.data();
    const double* par = p->m_par.data();
    std::fill(a, a + 36, 0.0);
    std::fill(v, v + 6, 0.0);
    p->m_f = 0.0;
    for (const RfReflection& r : sel) {
        const double h = r.iHKLs.h(), k = r.iHKLs.k(), l = r.iHKLs.l();
        const double s = r.iSTL * 0.0001;
        // Off-diagonal tensor elements occur twice in the quadratic form, hence the factors of 2.
        // For indices 1 2 3, d is 1, 4, 6, 4, 12, 9; with the starting tensor calc is 0.14, and an
        // iSTL of 3000 gives s = 0.3, 4ss = 0.36 and a residual of 0.22.
        const double d[6] = {h * h, 2 * h * k, 2 * h * l, k * k, 2 * k * l, l * l};
        double calc = 0.0;
        for (int i = 0; i < 6; ++i) calc += d[i] * par[i];
        const double res = 4 * s * s - calc;
        p->m_f += res * res;
        for (int i = 0; i < 6; ++i) {
            v[i] += res * d[i];
            for (int j = 0; j < 6; ++j) a[i + 6 * j] += d[i] * d[j];
        }
    }
    if (xrayc::dbgGetLevel() > 2)
        std::printf("Cycle, F, Params: %d %e %e %e %e %e %e %e\n", kount, p->m_f, par[0], par[1],
                    par[2], par[3], par[4], par[5]);
    return 0;
}

int rfComputeCell(const std::string& sName, const std::string& sDflt, int iComponent,
                  xrayc::XCVector<double>* dCell, std::string* sErr) {
    sErr->clear();
    int ier = 0;
    std::unique_ptr<RfFile, Close> fp(rfOpen(sName, sDflt, "r", &ier));
    if (!fp) throw RfErrOpenCell(__LINE__, sName);
    if (fp->m_type == RF_HKL_SHORT) throw RfErrShortCell(__LINE__, sName);

    const bool listEach = xrayc::dbgGetLevel() > 1;
    std::vector<RfReflection> sel;
    sel.reserve(kMaxSelected);
    int lo[3], hi[3];
    // The second pass starts afresh: the selection and ranges of the first are dropped, and its
    // lower limit admits the earlier reflections again. With 60 found at 3000, all 60 are
    // discarded and the file is read from its start at 1000.
    for (const int threshold : {3000, 1000}) {
        if (fp->rewind() != 0) throw RfErrOpenCell(__LINE__, sName);
        sel.clear();
        std::fill(lo, lo + 3, 9999);
        std::fill(hi, hi + 3, -9999);
        int nread = 0;
        RfReflection r;
        while (static_cast<int>(sel.size()) < kMaxSelected) {
            int rc;
            try {
                rc = rfReadLine(fp.get(), &r);
            } catch (const xrayc::XCErr&) {
                continue;  // a malformed record is passed over
            }
            if (rc == -1) break;
            if (rc != 0) rfThrowSystemError(rc, Facility, "reading " + sName, __LINE__);
            // Counts records of any component, before the filters, so a file that is too short can
            // be told from a component with too few reflections.
            ++nread;
            const int hkl[3] = {r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l()};
            if (hkl[0] == 0 || hkl[1] == 0 || hkl[2] == 0) continue;
            int c = std::abs(r.iComponentNum);
            if (c == 0) c = 1;
            if (c != iComponent) continue;
            // Early reflections are taken freely; later ones must widen a range still narrow.
            if (static_cast<int>(sel.size()) >= kTakenFreely) {
                // One narrow index is enough to reject: with h so far 2 to 5, h = 4 is skipped
                // whatever k and l are, while h = 6 may pass and widens the range to 4, after
                // which h no longer restricts.
                bool inside = false;
                for (int i = 0; i < 3; ++i)
                    inside = inside || (hi[i] - lo[i] <= 3 && hkl[i] >= lo[i] && hkl[i] <= hi[i]);
                if (inside) continue;
            }
            if (r.iSTL < threshold) continue;
            // Ranges grow by accepted reflections alone, so one below the threshold cannot make
            // the spread look wider than the selection is.
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], hkl[i]);
                hi[i] = std::max(hi[i], hkl[i]);
            }
            sel.push_back(r);
            if (listEach)
                std::printf("rfComputeCell: %8d %4d %4d %4d %10d\n", static_cast<int>(sel.size()),
                            hkl[0], hkl[1], hkl[2], r.iSTL);
        }
        if (nread < 3) throw RfErrShortFile(__LINE__, sName);
        if (static_cast<int>(sel.size()) >= kEnough) break;
    }
    if (sel.size() < 3) {
        *sErr = "Fewer than 3 reflections match requested component";
        return -1;
    }
    // With three or more selected, the limits hold real indices, no longer the 9999 starting
    // values.
    for (int i = 0; i < 3; ++i)
        if (lo[i] == hi[i]) throw RfErrSmallHklRange(__LINE__, sName);

    xrayc::MthLSPar ls(6);
    const double start[6] = {0.01, 0.0, 0.0, 0.01, 0.0, 0.01};  // a 10 A cubic cell
    std::copy(start, start + 6, ls.m_par.data());
    int kount = 0, nfiltered = 0;
    const int code = xrayc::mthLSMarqSVD(&ls, 0.0005, 1e-6, 12, 1e-20, rfComputeCell_FG, &sel,
                                         &kount, sErr, 0, &nfiltered);
    const double* p = ls.m_par.data();
    const bool talk = xrayc::dbgGetLevel() > 0;
    if (talk) {
        std::printf("f, kount, ier: %le %d %d\n", ls.m_f, kount, code);
        std::printf("Param: %le %le %le %le %le %le\n", p[0], p[1], p[2], p[3], p[4], p[5]);
    }
    // The diagonal elements, squares of the reciprocal lengths, sit at 0, 3 and 5. Written as a
    // negation, the test also refuses NaN, and it must come before the square roots and divisions.
    if (!(p[0] > 0 && p[3] > 0 && p[5] > 0)) throw RfErrBadCell(__LINE__, sName);

    double rc[6];
    rc[0] = std::sqrt(p[0]);
    rc[1] = std::sqrt(p[3]);
    rc[2] = std::sqrt(p[5]);
    // Rounding can push a cosine slightly past 1, where acos would give NaN; clamped, it gives an
    // angle of 0, which the check below refuses.
    const auto angle = [](double c) { return std::acos(std::clamp(c, -1.0, 1.0)) * kDeg; };
    // Element 4 is the product of the second and third axes, so dividing by both lengths leaves
    // the cosine of the angle between them; elements 2 and 1 serve the other two angles likewise.
    rc[3] = angle(p[4] / (rc[1] * rc[2]));
    rc[4] = angle(p[2] / (rc[2] * rc[0]));
    rc[5] = angle(p[1] / (rc[1] * rc[0]));
    if (talk)
        std::printf("Recip: %lf %lf %lf %lf %lf %lf\n", rc[0], rc[1], rc[2], rc[3], rc[4], rc[5]);
    for (double x : rc)
        if (!(x > 0)) throw RfErrBadCell(__LINE__, sName);

    double cell[6];
    geoRecipCell(rc, cell);
    if (talk)
        std::printf("Cell: %lf %lf %lf %lf %lf %lf\n", cell[0], cell[1], cell[2], cell[3], cell[4],
                    cell[5]);
    // A longer vector keeps its size and whatever follows the sixth element.
    if (dCell->nEl() < 6) dCell->resize(6, 0);
    std::copy(cell, cell + 6, dCell->data());
    return 0;
}
