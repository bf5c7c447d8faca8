// The 28 kinds of histogram (what each bins a reflection by) and the sets that hold one of each
// kind: the set of a component, of a sample and of the whole file.
#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/reg_lib.h"
#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"

using namespace stat_internal;

// ---- The 28 kinds -----------------------------------------------------------------------

double StatHisto_X::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.xyzObs[0];
}
double StatHisto_Y::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.xyzObs[1];
}
// y counted from the opposite edge (511 - y), as for the regions
double StatHisto_R::x(const RfReflection& rf, const StatHistRow&) const {
    const double dx = rf.xyzObs[0] - 256.0;
    const double dy = rf.xyzObs[1] - 255.0;
    return std::sqrt(dx * dx + dy * dy);
}
double StatHisto_Quadrant::x(const RfReflection& rf, const StatHistRow&) const {
    const bool right = rf.xyzObs[0] > 256.0f;
    // A coordinate of exactly 256 counts to the lower side. The point (100, 300) is in 1, (300,
    // 300) in 2, (100, 100) in 3 and (300, 100) in 4.
    if (rf.xyzObs[1] > 256.0f) return right ? 2.0 : 1.0;
    return right ? 4.0 : 3.0;
}
double StatHisto_Region::x(const RfReflection& rf, const StatHistRow&) const {
    // The 1 added matches the rows, which start at 1. regInit must have set up the regions before
    // a reflection is binned; statStatistics sees to that.
    return 1.0 + regRegion(rf.xyzObs[0], 511.0f - rf.xyzObs[1], nullptr, nullptr);
}
double StatHisto_Z::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.xyzObs[2];
}
double StatHisto_RotAng::x(const RfReflection& rf, const StatHistRow&) const {
    // fmod keeps the sign of its argument, so -30 stays -30 and becomes 330 below, while 725
    // becomes 5.
    double a = std::fmod(static_cast<double>(rf.fRot), 360.0);
    if (a < 0.0) a += 360.0;
    return a;
}
double StatHisto_Hours::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.fAccumTime;
}

// Here the width is fixed at one batch and the number of rows follows the range, the reverse of
// the base: batches 3 to 18 give 16 rows. A range too long for the storage is cut, and its higher
// batches then fall in the last row.
void StatHisto_Batch::setRange(const double& xmin, const double& xmax) {
    m_xstart = xmin;
    m_xinc = 1.0;
    // rounded halves away from zero, counted in double so that no bound outside the range
    // of int is ever converted
    const double n = std::round(xmax) - std::round(xmin) + 1.0;
    m_nrows = clampToInt(n, 1, STAT_MAXHISTROWS);
}
double StatHisto_Batch::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.iBatNo;
}

double StatHisto_Correl::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.fCorrel;
}
double StatHisto_Missing::x(const RfReflection& rf, const StatHistRow&) const {
    // A peak fraction of 0.93 gives 0.07, which is row 1 at the width of 0.05. The clamp holds
    // fractions above 1 to a missing part of 0.
    return std::clamp(1.0 - rf.fPkFrac, 0.0, 1.0);
}
double StatHisto_FracZ::x(const RfReflection& rf, const StatHistRow&) const {
    // The half taken off first puts the zero at half-integer positions: 7.5 gives 0 and 7.25 gives
    // 0.75.
    const double z = rf.xyzObs[2] - 0.5;
    return z - std::floor(z);
}

// A row number on a scale where each row spans twice the values of the one below. With 10 rows and
// a top of 1024, 1024 gives 10, 512 gives 9 and 300 gives about 8.23. Zero and negative values
// give 0.
double StatHisto_PkSum::logX(double v) const {
    const int n = m_nrows;
    const double top = m_xstart + n * m_xinc;
    if (v > 0.0 && m_xinc > 0.0) return n - std::log2(top / v);
    return 0.0;
}
double StatHisto_PkSum::x(const RfReflection& rf, const StatHistRow&) const {
    return logX(rf.iPkSum);
}
// x is already a row number from logX; applying the start and width as the base does would scale
// it twice. The top value gives n itself and is held to the last row.
int StatHisto_PkSum::bin(const double& x) const {
    return clampToInt(x, 0, std::max(m_nrows - 1, 0));
}
// The inverse of logX: with 10 rows and a top of 1024 the edges are 2 for row 1, 512 for row 9 and
// 1024 for the end. Row 0 is given as starting at 0 because it also takes whatever lies below the
// first edge.
double StatHisto_PkSum::rowx(int ibin) const {
    if (ibin <= 0) return 0.0;
    const int n = m_nrows;
    const int i = std::min(ibin, n);
    const double top = m_xstart + n * m_xinc;
    return top > 0.0 ? top / std::exp2(n - i) : 0.0;
}

double StatHisto_BgSum::x(const RfReflection& rf, const StatHistRow&) const {
    return rf.iBgSum * 0.001;
}
double StatHisto_ErrX::x(const RfReflection&, const StatHistRow& row) const {
    // The row passed in holds one reflection, so its sum is that reflection's own error.
    return row.m_basic[0].m_errx;
}
double StatHisto_ErrY::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_basic[0].m_erry;
}
double StatHisto_ErrZ::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_basic[0].m_errz;
}
double StatHisto_Equivs::x(const RfReflection&, const StatHistRow& row) const {
    // m_neq counts the reflection itself, so one without equivalents gives 0.
    return row.m_neq - 1;
}
double StatHisto_Compon::x(const RfReflection& rf, const StatHistRow&) const {
    return std::abs(rf.iComponentNum);
}

// The volume of a sphere in reciprocal space grows with the cube of its radius, so rows of equal
// width in the cube cover equal volumes and about equal numbers of possible reflections. Without a
// positive peak sum the reflection goes to 0.
double StatHisto_Angstms::x(const RfReflection& rf, const StatHistRow& row) const {
    if (rf.iPkSum > 0 && m_xinc > 0.0) return row.m_stl * row.m_stl * row.m_stl;
    return 0.0;
}
// Turns an edge in the cube of sin(theta)/lambda back into a spacing in Angstroms: 0.125 has the
// cube root 0.5 and gives 1.0. The start of row 0 would be infinite and is shown as 9999, and the
// floor of 1e-21 keeps the power from a zero or negative base.
double StatHisto_Angstms::rowx(int ibin) const {
    if (ibin <= 0) return 9999.0;
    const int i = std::min(ibin, m_nrows);
    const double v = std::max(m_xstart + i * m_xinc, 1e-21);
    return 0.5 * std::pow(v, -1.0 / 3.0);
}

double StatHisto_Intens::x(const RfReflection& rf, const StatHistRow&) const {
    return logX(rf.fI);
}

double StatHisto_Sigmas::x(const RfReflection& rf, const StatHistRow&) const {
    if (rf.fI > 0.0f && rf.fSigma > 0.0f)
        return std::log(static_cast<double>(rf.fI) / static_cast<double>(rf.fSigma));
    return 0.0;
}
double StatHisto_Sigmas::rowx(int ibin) const {
    return ibin == 0 ? 0.0 : std::exp(m_xstart + ibin * m_xinc);
}

// For an intensity of 90 in a group with mean 100 this is 10 / 90, about 0.111, which is row 3 at
// the width of 0.03.
double StatHisto_Rsym::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_afi > 0.0 ? row.m_adi / row.m_afi : 0.0;
}
// statAccumFile then passes over reflections without equivalents, which would otherwise pile up at
// 0.
bool StatHisto_Rsym::needsEquivalents() const {
    return true;
}
// Keeps its sign, unlike Rsym: 90 against a mean of 100 gives about -0.111, hence the rows that
// start at -0.5.
double StatHisto_dIOvI::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_afi > 0.0 ? row.m_di / row.m_afi : 0.0;
}
bool StatHisto_dIOvI::needsEquivalents() const {
    return true;
}
double StatHisto_dIOvS::x(const RfReflection&, const StatHistRow& row) const {
    return row.m_adiovs;
}
bool StatHisto_dIOvS::needsEquivalents() const {
    return true;
}
double StatHisto_Overall::x(const RfReflection&, const StatHistRow&) const {
    return 0.0;
}
double StatHisto_Centric::x(const RfReflection&, const StatHistRow&) const {
    return 0.0;
}
// statAccumFile then passes over reflections whose iMult lies between -1 and 1.
bool StatHisto_Centric::needsCentric() const {
    return true;
}

// The base ignores this value and returns 0; here statFindRanges stores it and the coverage table
// hands it on.
void StatHisto_Coverage::thmax(const double& t) {
    m_thmax = t;
}
double StatHisto_Coverage::thmax() const {
    return m_thmax;
}
bool StatHisto_Coverage::needsCoverage() const {
    return true;
}

// The counts a sample's cells allow in each row, from statTheoreticalUniq.
void StatHisto_Coverage::computeTheoretical(const SampCompound& s, int isamp, int icomp) {
    // The counts are added to m_ntheory, so those of several components sum up; the rows must be
    // clear beforehand. A negative isamp or icomp takes in all samples or components.
    const int n = std::clamp(m_nrows, 0, STAT_MAXHISTROWS);
    std::vector<double> stl2(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The far edge of row i is a spacing d, and (sin(theta)/lambda) squared is 1 / (4 d d):
        // 0.8 gives 0.390625.
        const double d = rowx(i + 1);
        stl2[static_cast<size_t>(i)] = 0.25 / (d * d);
    }
    std::vector<int> counts(static_cast<size_t>(n));
    for (int is = 0; is < s.nSamples(); ++is) {
        if (isamp >= 0 && is != isamp) continue;
        for (int ic = 0; ic < s.s_nComponents(is); ++ic) {
            if (icomp >= 0 && ic != icomp) continue;
            if (!s.sc_bIsWanted(is, ic) || !s.sc_bHasOrientation(is, ic)) continue;
            statTheoreticalUniq(s.sc_ori(is, ic).cort(), stl2, is, s.s_iPointgp(is),
                                s.s_iLattice(is), &counts);
            for (int i = 0; i < n; ++i) m_row[i].m_ntheory += counts[static_cast<size_t>(i)];
        }
    }
}

// ---- Sets -------------------------------------------------------------------------------

namespace {

// The starting shape of one kind. The labels are also keys: statFindRanges and the printing
// functions pick kinds by them, so a changed spelling loses a range or a result.
struct Kind {
    const char* label;
    int rows;
    double start;
    double width;
};

// The order must match the cases of makeKind, because the constructor of the set joins the two by
// index.
const Kind kKinds[STAT_NHISTOGRAMS] = {
    {"Det X", 16, 0, 32},     {"Det Y", 16, 0, 32},     {"Det R", 10, 0, 30},
    {"Quadrnt", 4, 1, 1},     {"Region", 9, 1, 1},      {"Frame#", 20, 1, 1},
    {"Rot.Ang", 36, 0, 10},   {"Hours", 20, 0, 1},      {"Batch#", 16, 1, 1},
    {"Correl", 10, 0, 0.1},   {"Missing", 20, 0, 0.05}, {"Frac Z", 20, 0, 0.05},
    {"PeakCts", 10, 0, 1},    {"BgndCts", 10, 0, 10},   {"ErrX", 25, -1.5, 0.12},
    {"ErrY", 25, -1.5, 0.12}, {"ErrZ", 25, -1.5, 0.12}, {"#Equivs", 10, 0, 1},
    {"Compon#", 8, 1, 1},     {"Angstms", 10, 0, 1},    {"Intens", 10, 0, 1},
    {"#Sigmas", 10, 0, 1},    {"Rsym", 20, 0, 0.03},    {"dI/I", 25, -0.5, 0.04},
    {"dI/sig", 25, 0, 1},     {"Overall", 1, 0, 1},     {"Centric", 1, 0, 1},
    {"Angstrms", 10, 0, 1},
};

std::unique_ptr<StatHisto> makeKind(int i) {
    switch (i) {
        case 0:
            return std::make_unique<StatHisto_X>();
        case 1:
            return std::make_unique<StatHisto_Y>();
        case 2:
            return std::make_unique<StatHisto_R>();
        case 3:
            return std::make_unique<StatHisto_Quadrant>();
        case 4:
            return std::make_unique<StatHisto_Region>();
        case 5:
            return std::make_unique<StatHisto_Z>();
        case 6:
            return std::make_unique<StatHisto_RotAng>();
        case 7:
            return std::make_unique<StatHisto_Hours>();
        case 8:
            return std::make_unique<StatHisto_Batch>();
        case 9:
            return std::make_unique<StatHisto_Correl>();
        case 10:
            return std::make_unique<StatHisto_Missing>();
        case 11:
            return std::make_unique<StatHisto_FracZ>();
        case 12:
            return std::make_unique<StatHisto_PkSum>();
        case 13:
            return std::make_unique<StatHisto_BgSum>();
        case 14:
            return std::make_unique<StatHisto_ErrX>();
        case 15:
            return std::make_unique<StatHisto_ErrY>();
        case 16:
            return std::make_unique<StatHisto_ErrZ>();
        case 17:
            return std::make_unique<StatHisto_Equivs>();
        case 18:
            return std::make_unique<StatHisto_Compon>();
        case 19:
            return std::make_unique<StatHisto_Angstms>();
        case 20:
            return std::make_unique<StatHisto_Intens>();
        case 21:
            return std::make_unique<StatHisto_Sigmas>();
        case 22:
            return std::make_unique<StatHisto_Rsym>();
        case 23:
            return std::make_unique<StatHisto_dIOvI>();
        case 24:
            return std::make_unique<StatHisto_dIOvS>();
        case 25:
            return std::make_unique<StatHisto_Overall>();
        case 26:
            return std::make_unique<StatHisto_Centric>();
        default:
            return std::make_unique<StatHisto_Coverage>();
    }
}

}  // namespace

StatHistogramSet::StatHistogramSet() {
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) {
        m_p[i] = makeKind(i);
        StatHisto& h = *m_p[i];
        h.m_label = kKinds[i].label;
        h.m_nrows = kKinds[i].rows;
        h.m_xstart = kKinds[i].start;
        h.m_xinc = kKinds[i].width;
    }
}

// Copies values into the histograms this set already owns. Both sets were built in the same order,
// so equal indices are equal kinds.
void StatHistogramSet::copyFrom(const StatHistogramSet& o) {
    for (int i = 0; i < STAT_NHISTOGRAMS; ++i) m_p[i]->copyFrom(*o.m_p[i]);
    m_ioverall = o.m_ioverall;
    m_icoverage = o.m_icoverage;
}

// Every sum and counter starts at zero by its own initialiser; clear() would write the whole
// record, megabytes of rows, once more.
StatAll::StatAll() = default;

// Ranges and labels survive; the sums, the counters and the marks go.
void StatAll::clear() {
    for (StatGroupSums& g : m_g) g.clear();
    for (StatCounters& c : m_countComp) c.clear();
    for (StatCounters& c : m_countSamp) c.clear();
    for (StatHistogramSet& set : m_hisComp)
        for (auto& h : set.m_p) h->clear();
    for (StatHistogramSet& set : m_hisSamp)
        for (auto& h : set.m_p) h->clear();
}

void StatAll::copyFrom(const StatAll& o) {
    std::copy(std::begin(o.m_g), std::end(o.m_g), m_g);
    std::copy(std::begin(o.m_countComp), std::end(o.m_countComp), m_countComp);
    std::copy(std::begin(o.m_countSamp), std::end(o.m_countSamp), m_countSamp);
    // Eight sets for the file components; of the nine sample sets, number 0 is the whole file and
    // 1 to 8 are the samples.
    for (int i = 0; i < 8; ++i) m_hisComp[i].copyFrom(o.m_hisComp[i]);
    for (int i = 0; i < 9; ++i) m_hisSamp[i].copyFrom(o.m_hisSamp[i]);
}
