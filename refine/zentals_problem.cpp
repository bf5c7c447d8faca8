// The least-squares problem: the parameters of each component, their constraint codes and ties,
// the solver's vector and its covariance, and the orientation matrix built from them.

#include <algorithm>
#include <cmath>

#include "geometry/geo_lib.h"
#include "refine/zentals_internal.h"

using namespace zentalsi;

// Every parameter has a flat index from 0 to 28, in the order of these names, and a code: 0 is
// free, a positive code c follows index c - 1 of the same component, and ZENTALS_INTERCOMPONENT
// follows the first component. The constructor settles the codes, then gives each free parameter a
// solver column and lets the tied ones share the column of their target. From then on prime() and
// retrieve() carry values between components and solver vector by walking the free codes in that
// same order, so codes must not change after construction. Covariance lookups go through the same
// column map.
const char* const ZENTALS_LS_NAME[29] = {
    "A",
    "B",
    "C",
    "Alpha",
    "Beta",
    "Gamma",
    "EuOmega",
    "EuPhi",
    "EuChi",
    "X-Center",
    "Y-Center",
    "Distance",
    "Pitch",
    "Roll",
    "Yaw",
    "Omega Zero",
    "Chi Zero",
    "X-Translation",
    "Y-Translation",
    "Z-Translation",
    "q-vector0[0],",
    "q-vector0[1],",
    "q-vector0[2]",
    "q-vector1[0],",
    "q-vector1[1],",
    "q-vector1[2]",
    "q-vector2[0],",
    "q-vector2[1],",
    "q-vector2[2]",
};

namespace {

// Codes of a, b, c, alpha, beta, gamma by crystal system - 1.
constexpr int kCrysysCodes[9][6] = {
    {0, 0, 0, 0, 0, 0},    {0, 0, 0, -1, -1, 0},  {0, 0, 0, -1, 0, -1},
    {0, 0, 0, 0, -1, -1},  {0, 0, 0, -1, -1, -1}, {0, 1, 0, -1, -1, -1},
    {0, 1, 0, -1, -1, -1}, {0, 1, 1, 0, 4, 4},    {0, 1, 1, -1, -1, -1},
};

// Mask bits of the mnemonics used here.
constexpr int kMaskL = 0x40, kMaskA = 0x80, kMaskZ = 0x100, kMaskT = 0x200;
// kMaskQ1 is shifted left by the q-vector number, so it also claims 0x40000 and 0x80000 for the
// second and third vectors.
constexpr int kMaskQZ = 0x10000, kMaskQ1 = 0x20000;

// The member of flat index k among the component's members of one type.
template <class T>
T& flat(int k, T* cell, T* euler, T* det, T* omg, T* chi, T* trans, T* q0, T* q1, T* q2) {
    // The bounds follow the order of ZENTALS_LS_NAME; k = 22, for example, passes the first six
    // tests and yields q0[2].
    if (k < 6) return cell[k];
    if (k < 9) return euler[k - 6];
    if (k < 15) return det[k - 9];
    if (k == 15) return *omg;
    if (k == 16) return *chi;
    if (k < 20) return trans[k - 17];
    if (k < 23) return q0[k - 20];
    if (k < 26) return q1[k - 23];
    // No range check is made: k must lie in 0 to 28.
    return q2[k - 26];
}

}  // namespace

// Returns a reference, which lets buildMatrices shift one parameter in place and put it back
// afterwards.
double& ZentaLSComponentPar::param(int k) {
    return flat<double>(k, m_cell, m_euler, m_detpar, &m_omgzero, &m_chizero, m_xtltrans, m_qvec0,
                        m_qvec1, m_qvec2);
}
double ZentaLSComponentPar::param(int k) const {
    return const_cast<ZentaLSComponentPar*>(this)->param(k);
}
int& ZentaLSComponentPar::code(int k) {
    return flat<int>(k, m_constr_cell, m_constr_euler, m_constr_detpar, &m_constr_omgzero,
                     &m_constr_chizero, m_constr_xtltrans, m_constr_qvec0, m_constr_qvec1,
                     m_constr_qvec2);
}
// Omega and chi come from the refinable members, not from m_zeros, whose slots 1 and 3 catch up
// only when componentContext copies them over.
SangAngles ZentaLSComponentPar::zeros(bool bphiscan) const {
    SangAngles z{};
    z.m_2theta = m_zeros[0];
    z.m_omega = m_omgzero;
    z.m_phi = m_zeros[2];
    z.m_chi = m_chizero;
    z.m_bphiscan = bphiscan;
    return z;
}

int ZentaLSComponentPar::code(int k) const {
    return const_cast<ZentaLSComponentPar*>(this)->code(k);
}

void ZentaLSComponentPar::set(const Orientation& ori, const SampCompound& samp, int isamp) {
    geoGetCell(ori.cort(), m_cell);
    xrayc::DVector eu(3, 0);
    geoABreak(ori.ort(), &eu, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) m_euler[i] = eu(i);
    for (int i = 0; i < 6; ++i) m_detpar[i] = ori.cdetpar()[i];
    for (int i = 0; i < 3; ++i) m_xtltrans[i] = ori.cxtltrans()[i];
    for (int i = 0; i < 4; ++i) m_zeros[i] = ori.czeros()[i];
    m_omgzero = toSingle(m_zeros[1]);
    m_chizero = toSingle(m_zeros[3]);
    double* q[3] = {m_qvec0, m_qvec1, m_qvec2};
    // Cleared first so that vectors beyond m_nqvec, or absent from a shorter source list, read as
    // zero.
    for (double* v : q) std::fill(v, v + 3, 0.0);
    const auto& smp = samp.m_Sample[static_cast<size_t>(isamp)];
    m_nqvec = std::clamp(smp.m_nSatIndices, 0, 3);
    // Every component takes its q-vectors from subsystem 0, whichever orientation it was given.
    const auto& qs = smp.m_SSubsystem[0].m_q;
    for (int iv = 0; iv < m_nqvec && iv < static_cast<int>(qs.size()); ++iv)
        for (int e = 0; e < 3; ++e) q[iv][e] = qs[static_cast<size_t>(iv)].az(e);
}

// Codes are written in layers and the last writer wins: flags, crystal system, mask holds, mask
// ties, then the ties of the problem type. Columns can be counted and assigned only after the last
// layer.
ZentaLSPar::ZentaLSPar(ZentaLSType lstype, ZentaLSResultsType rtype, SampCompound* samp,
                       int isample, const bool* bFlag)
    : m_samp(samp), m_isample(std::clamp(isample, 0, 7)), m_lstype(lstype), m_results_type(rtype) {
    const auto& smp = samp->m_Sample[static_cast<size_t>(m_isample)];
    const int ncomp = std::clamp(smp.m_nComponents, 0, kMaxComponents);
    // A null bFlag means that no component is flagged.
    const auto flagged = [bFlag](int j) { return bFlag != nullptr && bFlag[j]; };
    const int nsampq = std::clamp(smp.m_nSatIndices, 0, 3);
    const auto& sampq = smp.m_SSubsystem[0].m_q;

    for (int j = 0; j < ncomp; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        p.set(samp->sc_ori(m_isample, j), *samp, m_isample);
        for (int k = 0; k < p.nParams(); ++k) p.code(k) = flagged(j) ? ZENTALS_NOT_REFINED : 0;
    }
    for (int j = 0; j < ncomp; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        p.m_crysys = smp.m_iCrysys;
        p.m_mask = smp.m_iMask;
        const int mask = p.m_mask;
        if (!flagged(j)) {
            // A positive code in the row is a target index plus one. In {0, 1, 1, 0, 4, 4} b and c
            // follow a (index 0), while beta and gamma follow alpha (index 3).
            const int row = std::clamp(p.m_crysys - 1, 0, 8);
            std::copy(kCrysysCodes[row], kCrysysCodes[row] + 6, p.m_constr_cell);
        }
        // A hold replaces whatever code was there, including a tie set by the crystal system.
        auto hold = [&p](int from, int count) {
            for (int k = from; k < from + count; ++k) p.code(k) = ZENTALS_NOT_REFINED;
        };
        if (mask & kMaskL) hold(0, 3);
        if (mask & kMaskA) hold(3, 3);
        if (mask & kMaskZ) hold(15, 2);
        if (mask & kMaskT) hold(17, 3);
        // Only elements that are exactly zero are held: a first vector of (0.25, 0, 0) holds
        // indices 21 and 22 and leaves 20 as it was.
        if (mask & kMaskQZ) {
            for (int iv = 0; iv < nsampq && iv < static_cast<int>(sampq.size()); ++iv)
                for (int e = 0; e < 3; ++e)
                    if (sampq[static_cast<size_t>(iv)].az(e) == 0.0) hold(20 + 3 * iv + e, 1);
        }
        for (int iv = 0; iv < 3; ++iv)
            if (mask & (kMaskQ1 << iv)) hold(20 + 3 * iv, 3);
        // Bits 0 to 5 hold the detector parameters at indices 9 to 14 one by one.
        for (int d = 0; d < 6; ++d)
            if (mask & (1 << d)) hold(9 + d, 1);
    }
    // ties of components 2..8 to the first, from the first component's mask
    const ZentaLSComponentPar& first = m_parComponent[0];
    const int mask0 = first.m_mask;
    for (int slot = 1; slot < kMaxComponents; ++slot)
        if (mask0 & (1 << iSoftConstrBits[slot]))
            std::fill(m_parComponent[slot].m_constr_cell, m_parComponent[slot].m_constr_cell + 6,
                      ZENTALS_INTERCOMPONENT);
    // This tie covers every parameter, Euler angles included, and that is what sends
    // updateTiedParameters through the twin rotation.
    for (int slot = 1; slot < kMaxComponents; ++slot)
        if (mask0 & (1 << iHardConstrBits[slot]))
            for (int k = 0; k < first.nParams(); ++k)
                m_parComponent[slot].code(k) = ZENTALS_INTERCOMPONENT;

    m_icomponent = 0;
    // Kept apart from m_ncomponents because updateTiedParameters serves all the sample's
    // components, even when a SINGLE problem refines just one.
    m_maxsampcomp = ncomp;
    m_ncomponents = lstype == SINGLE ? std::min(1, ncomp) : ncomp;
    for (int j = 1; j < m_ncomponents; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        if (lstype == ALL_SINGLE_CELL) {
            // a common cell is refined when any component leaves that constant free
            for (int c = 0; c < 6; ++c)
                if (m_parComponent[0].m_constr_cell[c] == ZENTALS_NOT_REFINED &&
                    p.m_constr_cell[c] == 0)
                    m_parComponent[0].m_constr_cell[c] = 0;
            // Must come after the loop above, which still needs this component's own cell codes.
            std::fill(p.m_constr_cell, p.m_constr_cell + 6, ZENTALS_INTERCOMPONENT);
        }
        // Components after the first share its detector, omega and chi zeros and q-vectors,
        // whatever their own flags or masks said.
        std::fill(p.m_constr_detpar, p.m_constr_detpar + 6, ZENTALS_INTERCOMPONENT);
        p.m_constr_omgzero = p.m_constr_chizero = ZENTALS_INTERCOMPONENT;
        for (int k = 20; k < 20 + 3 * nsampq; ++k) p.code(k) = ZENTALS_INTERCOMPONENT;
    }

    int n = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j)
        for (int k = 0; k < m_parComponent[j].nParams(); ++k)
            if (m_parComponent[j].code(k) == 0) ++n;
    // With nothing free the solver arrays are not sized here; zentaLS_FG tests m_n before it
    // touches the sums or calls retrieve().
    if (n > 0) {
        setSize(n);
        m_map_comp.resize(n, 0);
        m_map_param.resize(n, 0);
    }
    m_f = 0.0;
    m_n = n;
    for (int slot = 0; slot < kMaxComponents; ++slot) {
        m_map_LS[slot].resize(m_parComponent[slot].nParams(), 0);
        // -1 means no solver column; componentContext skips such parameters.
        m_map_LS[slot] = -1;
    }
    int i = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        const ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k) {
            if (p.code(k) != 0) continue;
            m_par(i) = p.param(k);
            m_map_comp(i) = j;
            m_map_param(i) = k;
            // Columns run by component, then by flat index. With a free and b, c and the angles
            // not, a gets column 0 and a free EuOmega column 1.
            m_map_LS[j](k) = i++;
        }
    }
    // A second pass, since ties can be resolved only once the free parameters have their columns.
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        const ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k) {
            const int c = p.code(k);
            if (c > 0) {
                // The crystal system ties point to a lower index, so the target's entry is already
                // final here; a held target passes on its -1.
                m_map_LS[j](k) = m_map_LS[j](c - 1);
            } else if (c == ZENTALS_INTERCOMPONENT) {
                const int fc = m_parComponent[0].code(k);
                // Follows a tie within the first component too: if its b has code 1, target is 0
                // and this component's b gets the column of the first one's a.
                const int target = fc > 0 ? fc - 1 : k;
                if (target < m_map_LS[0].size()) m_map_LS[j](k) = m_map_LS[0](target);
            }
        }
    }
}

void ZentaLSPar::updateTiedParameters() {
    // Component 0 goes first, so its own ties are up to date before later components copy from it.
    for (int j = 0; j < m_maxsampcomp; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        bool bEuler = false;
        for (int k = 0; k < p.nParams(); ++k) {
            const int c = p.code(k);
            if (c > 0) {
                p.param(k) = p.param(c - 1);
            } else if (c == ZENTALS_INTERCOMPONENT && j > 0 && k < m_parComponent[0].nParams()) {
                p.param(k) = m_parComponent[0].param(k);
                // One tied Euler angle is enough to have all three replaced below, as the copied
                // angles do not yet include the twin rotation.
                if (k >= 6 && k <= 8) bEuler = true;
            }
        }
        if (!bEuler) continue;
        // the orientation follows the first component's through the twin rotation R: R U
        const double* e0 = m_parComponent[0].m_euler;
        xrayc::XCMatrix<double> u(3, 3, 0, 0), ru(3, 3, 0, 0);
        geoUBuild(e0[0], e0[1], e0[2], &u);
        xrayc::mthMatxMat(m_samp->sc_intercomponent(m_isample, j), u, &ru);
        xrayc::DVector eu(3, 0);
        geoUBreak(ru, &eu);
        for (int i = 0; i < 3; ++i) p.m_euler[i] = eu(i);
    }
}

// Loads the solver's vector from the components, the reverse of retrieve().
void ZentaLSPar::prime() {
    updateTiedParameters();
    int i = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        const ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k)
            if (p.code(k) == 0) m_par(i++) = p.param(k);
    }
}

void ZentaLSPar::retrieve() {
    int i = 0;
    for (int j = m_icomponent; j < m_icomponent + m_ncomponents; ++j) {
        ZentaLSComponentPar& p = m_parComponent[j];
        for (int k = 0; k < p.nParams(); ++k)
            if (p.code(k) == 0) p.param(k) = m_par(i++);
    }
    // Must follow the loop, or the tied parameters would keep values from the previous vector.
    updateTiedParameters();
}

int ZentaLSPar::getTiedParameterTarget(int iCompIn, int iParamIn, int* iCompOut,
                                       int* iParamOut) const {
    *iCompOut = iCompIn;
    *iParamOut = iParamIn;
    // On failure the outputs already hold the input pair.
    if (iCompIn < 0 || iCompIn >= kMaxComponents || iParamIn < 0 ||
        iParamIn >= m_parComponent[iCompIn].nParams())
        return -1;
    const int c = m_parComponent[iCompIn].code(iParamIn);
    if (c > 0) {
        *iParamOut = c - 1;
    } else if (c == ZENTALS_INTERCOMPONENT) {
        *iCompOut = 0;
        // A tie to the first component may land on a parameter tied there in turn, so one more
        // step is taken.
        const int fc = m_parComponent[0].code(iParamIn);
        if (fc > 0) *iParamOut = fc - 1;
    }
    // A free or held parameter is its own target and also returns 0.
    return 0;
}

// Gives 0.0 for an index out of range and for a parameter without a column. m_rhs is read as it
// stands, and zentaLS_FG refills it with the summed normal equations when it evaluates.
double ZentaLSPar::getCovariance(int iCompIn1, int iParamIn1, int iCompIn2, int iParamIn2,
                                 bool bResolveTied) const {
    int c[2] = {iCompIn1, iCompIn2};
    int k[2] = {iParamIn1, iParamIn2};
    int idx[2];
    for (int i = 0; i < 2; ++i) {
        if (c[i] < 0 || c[i] >= m_ncomponents || k[i] < 0 || k[i] >= m_parComponent[c[i]].nParams())
            return 0.0;
        // The inputs are passed by value, so the same variables can receive the target. Without
        // this step a tied parameter fails the next test and yields 0.0.
        if (bResolveTied) getTiedParameterTarget(c[i], k[i], &c[i], &k[i]);
        if (m_parComponent[c[i]].code(k[i]) != 0) return 0.0;
        idx[i] = m_map_LS[c[i]](k[i]);
        if (idx[i] < 0) return 0.0;
    }
    return m_rhs(idx[0], idx[1]);
}

void zentaLSOrtFromParams(const double* cell, const double* euler, xrayc::XCMatrix<double>* ort) {
    // kept per thread: built for every component and derivative on every cycle
    thread_local xrayc::DVector c(6, 0);
    for (int i = 0; i < 6; ++i) c(i) = cell[i];
    geoABuild(c, euler[0], euler[1], euler[2], ort);
}

// Returns the correlation of largest magnitude with its sign, or 0.0 with *iposmax at 0 when no
// pair qualifies. Position 0 cannot be a real pair because j starts at 1.
double zentaLSGetHighestCorrelation(const xrayc::XCMatrix<double>& rhs, const int* excl, int nexcl,
                                    int* iposmax) {
    const int n = rhs.extents()[0];
    double best = 0.0;
    *iposmax = 0;
    for (int j = 1; j < n; ++j) {
        for (int k = 0; k < j; ++k) {
            const double d = rhs(k, k) * rhs(j, j);
            // Diagonals of 4 and 9 with an off-diagonal of -3 give -3 / 6 = -0.5; a diagonal
            // product that is not positive counts as no correlation.
            const double cor = d > 0.0 ? rhs(j, k) / std::sqrt(d) : 0.0;
            // Packs the pair into one number, the form excl must use as well: k = 2, j = 5 gives
            // 327682.
            const int pos = k + 65536 * j;
            // Written as a negated comparison so that a NaN is skipped; among equal magnitudes the
            // first pair found stays.
            if (!(std::fabs(cor) > std::fabs(best))) continue;
            if (excl != nullptr && nexcl > 0 && std::find(excl, excl + nexcl, pos) != excl + nexcl)
                continue;
            best = cor;
            *iposmax = pos;
        }
    }
    return best;
}
