// The point groups; the module's state (the table) is SymmState s_symm, made by symmInit.
#include "crystal/symm_lib.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "xrayc/err_lib.h"
#include "xrayc/simd_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "SYMM";
const int FacilityNumber = 2027;
const int DbgLevel = 10;

class SymmErr : public xrayc::XCErr {
  public:
    SymmErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class SymmErrBadName : public SymmErr {
  public:
    SymmErrBadName(int line, const std::string& name)
        : SymmErr(1, line, "Unrecognized point group name: " + name) {}
};

class SymmErrBadNumber : public SymmErr {
  public:
    SymmErrBadNumber(int line, int number)
        : SymmErr(2, line, "Unrecognized point group number " + std::to_string(number)) {}
};

// Packed key of (0, 0, 0): 511 << 20 + 511 << 10 + 511.
const int kKeyOffset = 536346111;
// Indices pack into 10-bit fields: -511..512.
const std::int64_t kMaxPackable = 511;
const int kMaxOps = 48;

// The key of every operator into keys, the largest key returned and the operators that
// keep key 0 counted. Keys wrap like 32-bit signed integers; unsigned arithmetic keeps that
// defined. Cloned for AVX-512 and AVX2, where the 32-bit multiplications vectorise; the
// reductions are branch-free.
XRAYC_SIMD_CLONES int packedKeys(const std::uint32_t* __restrict S,
                                                                 int n, std::uint32_t h,
                                                                 std::uint32_t k, std::uint32_t l,
                                                                 int* __restrict keys, int* mult) {
    for (int j = 0; j < n; ++j)
        keys[j] = static_cast<int>(h * S[3 * j] + k * S[3 * j + 1] + l * S[3 * j + 2] +
                                   static_cast<std::uint32_t>(kKeyOffset));
    const int key0 = keys[0];
    int uniq = key0, same = 0;
    for (int j = 0; j < n; ++j) {
        const int x = keys[j];
        uniq = x > uniq ? x : uniq;
        same += static_cast<int>(x == key0);
    }
    *mult = same;
    return uniq;
}

// Operator sets, nine integers per operator, row by row; an operator maps (h, k, l) to
// (row 0 . hkl, row 1 . hkl, row 2 . hkl). The order is that of the equivalents' keys.
// (h,k,l)
const int mat_op1[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1,
};
// (h,k,l) (-h,-k,l)
const int mat_op2c[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 0, -1, 0, 0, 0, 1,
};
// (h,k,l) (-h,k,-l)
const int mat_op2b[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 0, 1, 0, 0, 0, -1,
};
// (h,k,l) (h,-k,-l)
const int mat_op2a[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, -1, 0, 0, 0, -1,
};
// (h,k,l) (-h,-k,l) (k,-h,l) (-k,h,l)
const int mat_op4[] = {
    1, 0, 0, 0,  1, 0, 0, 0, 1, -1, 0,  0, 0, -1, 0, 0, 0, 1,
    0, 1, 0, -1, 0, 0, 0, 0, 1, 0,  -1, 0, 1, 0,  0, 0, 0, 1,
};
// (h,k,l) (k,-h-k,l) (-h-k,h,l)
const int mat_op3h[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, -1, -1, 0, 0, 0, 1, -1, -1, 0, 1, 0, 0, 0, 0, 1,
};
// (h,k,l) (k,l,h) (l,h,k)
const int mat_op3r[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0,
};
// (h,k,l) (k,-h-k,l) (-h-k,h,l) (-h,-k,l) (-k,h+k,l) (h+k,-h,l)
const int mat_op6[] = {
    1,  0, 0, 0, 1,  0, 0, 0, 1, 0, 1,  0, -1, -1, 0, 0, 0, 1, -1, -1, 0, 1,  0, 0, 0, 0, 1,
    -1, 0, 0, 0, -1, 0, 0, 0, 1, 0, -1, 0, 1,  1,  0, 0, 0, 1, 1,  1,  0, -1, 0, 0, 0, 0, 1,
};
// (h,k,l) (-h,-k,l) (-h,k,-l) (h,-k,-l) (l,h,k) (l,-h,-k) (-l,-h,k) (-l,h,-k) (k,l,h) (-k,l,-h)
// (k,-l,-h) (-k,-l,h)
const int mat_op23[] = {
    1, 0, 0, 0, 1,  0, 0, 0,  1,  -1, 0, 0, 0,  -1, 0, 0, 0,  1, -1, 0, 0, 0,
    1, 0, 0, 0, -1, 1, 0, 0,  0,  -1, 0, 0, 0,  -1, 0, 0, 1,  1, 0,  0, 0, 1,
    0, 0, 0, 1, -1, 0, 0, 0,  -1, 0,  0, 0, -1, -1, 0, 0, 0,  1, 0,  0, 0, -1,
    1, 0, 0, 0, -1, 0, 0, 1,  0,  0,  0, 1, 1,  0,  0, 0, -1, 0, 0,  0, 1, -1,
    0, 0, 0, 1, 0,  0, 0, -1, -1, 0,  0, 0, -1, 0,  0, 0, -1, 1, 0,  0,
};
// (h,k,l) (-h,-k,l) (-h,k,-l) (h,-k,-l)
const int mat_op222[] = {
    1,  0, 0, 0, 1, 0, 0, 0, 1,  -1, 0, 0, 0, -1, 0, 0, 0, 1,
    -1, 0, 0, 0, 1, 0, 0, 0, -1, 1,  0, 0, 0, -1, 0, 0, 0, -1,
};
// (h,k,l) (-h,-k,l) (-k,h,l) (k,-h,l) (-h,k,-l) (h,-k,-l) (k,h,-l) (-k,-h,-l)
const int mat_op422[] = {
    1, 0,  0, 0, 1, 0,  0,  0, 1, -1, 0, 0, 0,  -1, 0,  0, 0,  1, 0,  -1, 0,  1, 0, 0,
    0, 0,  1, 0, 1, 0,  -1, 0, 0, 0,  0, 1, -1, 0,  0,  0, 1,  0, 0,  0,  -1, 1, 0, 0,
    0, -1, 0, 0, 0, -1, 0,  1, 0, 1,  0, 0, 0,  0,  -1, 0, -1, 0, -1, 0,  0,  0, 0, -1,
};
// (h,k,l) (k,-h-k,l) (-h-k,h,l) (-h,-k,l) (-k,h+k,l) (h+k,-h,l) (k,h,-l) (h,-h-k,-l) (-h-k,k,-l)
// (-k,-h,-l) (-h,h+k,-l) (h+k,-k,-l)
const int mat_op622[] = {
    1,  0,  0, 0,  1,  0, 0, 0, 1,  0,  1,  0, -1, -1, 0, 0, 0, 1,  -1, -1, 0, 1,  0,  0, 0, 0, 1,
    -1, 0,  0, 0,  -1, 0, 0, 0, 1,  0,  -1, 0, 1,  1,  0, 0, 0, 1,  1,  1,  0, -1, 0,  0, 0, 0, 1,
    0,  1,  0, 1,  0,  0, 0, 0, -1, 1,  0,  0, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0,  1,  0, 0, 0, -1,
    0,  -1, 0, -1, 0,  0, 0, 0, -1, -1, 0,  0, 1,  1,  0, 0, 0, -1, 1,  1,  0, 0,  -1, 0, 0, 0, -1,
};
// (h,k,l) (k,-h-k,l) (-h-k,h,l) (k,h,-l) (h,-h-k,-l) (-h-k,k,-l)
const int mat_op321[] = {
    1, 0, 0, 0, 1, 0, 0, 0, 1,  0, 1, 0, -1, -1, 0, 0, 0, 1,  -1, -1, 0, 1, 0, 0, 0, 0, 1,
    0, 1, 0, 1, 0, 0, 0, 0, -1, 1, 0, 0, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 1, 0, 0, 0, -1,
};
// (h,k,l) (k,-h-k,l) (-h-k,h,l) (-k,-h,-l) (-h,h+k,-l) (h+k,-k,-l)
const int mat_op312[] = {
    1, 0,  0, 0,  1, 0, 0, 0, 1,  0,  1, 0, -1, -1, 0, 0, 0, 1,  -1, -1, 0, 1, 0,  0, 0, 0, 1,
    0, -1, 0, -1, 0, 0, 0, 0, -1, -1, 0, 0, 1,  1,  0, 0, 0, -1, 1,  1,  0, 0, -1, 0, 0, 0, -1,
};
// (h,k,l) (k,l,h) (l,h,k) (-k,-h,-l) (-h,-l,-k) (-l,-k,-h)
const int mat_op32r[] = {
    1, 0,  0, 0,  1, 0, 0, 0, 1,  0,  1, 0, 0, 0, 1,  1, 0,  0, 0, 0, 1,  1, 0,  0, 0,  1, 0,
    0, -1, 0, -1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, -1, 0, -1, 0, 0, 0, -1, 0, -1, 0, -1, 0, 0,
};
// (h,k,l) (-h,-k,l) (-h,k,-l) (h,-k,-l) (l,h,k) (l,-h,-k) (-l,-h,k) (-l,h,-k) (k,l,h) (-k,l,-h)
// (k,-l,-h) (-k,-l,h) (k,h,-l) (-k,-h,-l) (k,-h,l) (-k,h,l) (h,l,-k) (-h,l,k) (-h,-l,-k) (h,-l,k)
// (l,k,-h) (l,-k,h) (-l,k,h) (-l,-k,-h)
const int mat_op432[] = {
    1,  0,  0,  0, 1,  0,  0, 0,  1,  -1, 0,  0,  0, -1, 0, 0,  0,  1,  -1, 0,  0,  0,  1,  0,
    0,  0,  -1, 1, 0,  0,  0, -1, 0,  0,  0,  -1, 0, 0,  1, 1,  0,  0,  0,  1,  0,  0,  0,  1,
    -1, 0,  0,  0, -1, 0,  0, 0,  -1, -1, 0,  0,  0, 1,  0, 0,  0,  -1, 1,  0,  0,  0,  -1, 0,
    0,  1,  0,  0, 0,  1,  1, 0,  0,  0,  -1, 0,  0, 0,  1, -1, 0,  0,  0,  1,  0,  0,  0,  -1,
    -1, 0,  0,  0, -1, 0,  0, 0,  -1, 1,  0,  0,  0, 1,  0, 1,  0,  0,  0,  0,  -1, 0,  -1, 0,
    -1, 0,  0,  0, 0,  -1, 0, 1,  0,  -1, 0,  0,  0, 0,  1, 0,  -1, 0,  1,  0,  0,  0,  0,  1,
    1,  0,  0,  0, 0,  1,  0, -1, 0,  -1, 0,  0,  0, 0,  1, 0,  1,  0,  -1, 0,  0,  0,  0,  -1,
    0,  -1, 0,  1, 0,  0,  0, 0,  -1, 0,  1,  0,  0, 0,  1, 0,  1,  0,  -1, 0,  0,  0,  0,  1,
    0,  -1, 0,  1, 0,  0,  0, 0,  -1, 0,  1,  0,  1, 0,  0, 0,  0,  -1, 0,  -1, 0,  -1, 0,  0,
};

struct TableRow {
    std::vector<std::string> names;
    const char* sop;
    const char* sh;
    CrysysCode csys;
    bool cent;
    const int* ops;
    int neq;
    int number;
};

// The 32 entries in table order: position 2n - 1 is Laue class n's rotation group, 2n its
// centrosymmetric group.
std::vector<TableRow> tableRows() {
    return {
        {{"1"}, "1", "1", crysysTriclinic, false, mat_op1, 1, 1},
        {{"-1", "1-"}, "-1", "-1", crysysTriclinic, true, mat_op1, 2, 1},
        {{"2C", "2(C)", "2(C*-unique)"},
         "2(C-unique)",
         "2C",
         crysysMonoclinicC,
         false,
         mat_op2c,
         2,
         2},
        {{"2mC", "2m(C)", "2m(C*-unique)", "2/mC", "2/m(C)", "2/m(C*-unique)"},
         "2/m(C-unique)",
         "2/mC",
         crysysMonoclinicC,
         true,
         mat_op2c,
         4,
         2},
        {{"2", "2B", "2(B)", "2(B*-unique)"},
         "2(B-unique)",
         "2B",
         crysysMonoclinicB,
         false,
         mat_op2b,
         2,
         3},
        {{"2m", "2mB", "2m(B)", "2m(B*-unique)", "2/m", "2/mB", "2/m(B)", "2/m(B*-unique)"},
         "2/m(B-unique)",
         "2/mB",
         crysysMonoclinicB,
         true,
         mat_op2b,
         4,
         3},
        {{"2A", "2(A)", "2(A*-unique)"},
         "2(A-unique)",
         "2A",
         crysysMonoclinicA,
         false,
         mat_op2a,
         2,
         4},
        {{"2mA", "2m(A)", "2m(A*-unique)", "2/mA", "2/m(A)", "2/m(A*-unique)"},
         "2/m(A-unique)",
         "2/mA",
         crysysMonoclinicA,
         true,
         mat_op2a,
         4,
         4},
        {{"4"}, "4", "4", crysysTetragonal, false, mat_op4, 4, 5},
        {{"4m", "4/m"}, "4/m", "4/m", crysysTetragonal, true, mat_op4, 8, 5},
        {{"3", "3H*exagonal", "3(H)", "3(H*exagonal)"},
         "3(Hexagonal)",
         "3(H)",
         crysysHexagonal,
         false,
         mat_op3h,
         3,
         6},
        {{"-3", "-3H*exagonal", "-3(H)", "-3(H*exagonal)", "3-", "3-H*exagonal", "3-(H)",
          "3-(H*exagonal)"},
         "-3(Hexagonal)",
         "-3(H)",
         crysysHexagonal,
         true,
         mat_op3h,
         6,
         6},
        {{"3R*hombohedral", "3(R)", "3(R*hombohedral)"},
         "3(Rhombohedral)",
         "3(R)",
         crysysRhombohedral,
         false,
         mat_op3r,
         3,
         7},
        {{"-3R*hombohedral", "-3(R)", "-3(R*hombohedral)", "3-R*hombohedral", "3-(R)",
          "3-(R*hombohedral)"},
         "-3(Rhombohedral)",
         "-3(R)",
         crysysRhombohedral,
         true,
         mat_op3r,
         6,
         7},
        {{"6"}, "6", "6", crysysHexagonal, false, mat_op6, 6, 8},
        {{"6m", "6/m"}, "6/m", "6/m", crysysHexagonal, true, mat_op6, 12, 8},
        {{"23"}, "23", "23", crysysCubic, false, mat_op23, 12, 9},
        {{"m3", "m-3", "m3-"}, "m-3", "m-3", crysysCubic, true, mat_op23, 24, 9},
        {{"222"}, "222", "222", crysysOrthorhombic, false, mat_op222, 4, 10},
        {{"mmm"}, "mmm", "mmm", crysysOrthorhombic, true, mat_op222, 8, 10},
        {{"422"}, "422", "422", crysysTetragonal, false, mat_op422, 8, 11},
        {{"4mmm", "4/mmm"}, "4/mmm", "4/mmm", crysysTetragonal, true, mat_op422, 16, 11},
        {{"622"}, "622", "622", crysysHexagonal, false, mat_op622, 12, 12},
        {{"6mmm", "6/mmm"}, "6/mmm", "6/mmm", crysysHexagonal, true, mat_op622, 24, 12},
        {{"321", "321H*exagonal", "321(H)", "321(H*exagonal)"},
         "321(Hexagonal)",
         "321(H)",
         crysysHexagonal,
         false,
         mat_op321,
         6,
         13},
        {{"-3m1", "-3m1H*exagonal", "-3m1(H)", "-3m1(H*exagonal)", "3-m1", "3-m1H*exagonal",
          "3-m1(H)", "3-m1(H*exagonal)"},
         "-3m1(Hexagonal)",
         "-3m1(H)",
         crysysHexagonal,
         true,
         mat_op321,
         12,
         13},
        {{"312", "312H*exagonal", "312(H)", "312(H*exagonal)"},
         "312(Hexagonal)",
         "312(H)",
         crysysHexagonal,
         false,
         mat_op312,
         6,
         14},
        {{"-31m", "-31mH*exagonal", "-31m(H)", "-31m(H*exagonal)", "3-1m", "3-1mH*exagonal",
          "3-1m(H)", "3-1m(H*exagonal)"},
         "-31m(Hexagonal)",
         "-31m(H)",
         crysysHexagonal,
         true,
         mat_op312,
         12,
         14},
        {{"32R*hombohedral", "32(R)", "32(R*hombohedral)"},
         "32(Rhombohedral)",
         "32(R)",
         crysysRhombohedral,
         false,
         mat_op32r,
         6,
         15},
        {{"-3mR*hombohedral", "-3m(R)", "-3m(R*hombohedral)", "3-mR*hombohedral", "3-m(R)",
          "3-m(R*hombohedral)"},
         "-3m(Rhombohedral)",
         "-3m(R)",
         crysysRhombohedral,
         true,
         mat_op32r,
         12,
         15},
        {{"432"}, "432", "432", crysysCubic, false, mat_op432, 24, 16},
        {{"m3-m", "m-3m", "m3m"}, "m-3m", "m-3m", crysysCubic, true, mat_op432, 48, 16},
    };
}

}  // namespace

SymmEquivalents::SymmEquivalents()
    : m_equivs(kMaxOps, 0), m_neq(0), m_uniq(0), m_bijvoet(0), m_mult(0) {}

SymmPointGroup::SymmPointGroup()
    : m_recnames(1, std::string()),
      m_sOp("Unknown"),
      m_sShort("Unknown"),
      m_crysys(crysysNone),
      m_neq(1),
      m_ipointgp(0),
      m_bCentro(true),
      m_ops(3, 3, 1, 0, 0, 0),
      m_sumops(3, 1, 0, 0) {
    m_ops = 0;
    m_sumops = 0;
}

SymmPointGroup::SymmPointGroup(const std::vector<std::string>& recn, const std::string& sop,
                               const std::string& sh, CrysysCode csys, bool cent, const int* ops,
                               int neq, int ipointgp)
    : m_recnames(recn),
      m_sOp(sop),
      m_sShort(sh),
      m_crysys(csys),
      m_neq(neq),
      m_ipointgp(ipointgp),
      m_bCentro(cent),
      m_ops(3, 3, neq, 0, 0, 0),
      m_sumops(3, neq, 0, 0) {
    const int r = cent ? neq / 2 : neq;
    for (int j = 0; j < r; ++j)
        for (int row = 0; row < 3; ++row)
            for (int c = 0; c < 3; ++c) m_ops(c, row, j) = ops[9 * j + 3 * row + c];
    if (cent)
        for (int q = 0; q < r; ++q)
            for (int row = 0; row < 3; ++row)
                for (int c = 0; c < 3; ++c) m_ops(c, row, r + q) = -m_ops(c, row, q);
    for (int j = 0; j < neq; ++j)
        for (int c = 0; c < 3; ++c)
            m_sumops(c, j) =
                m_ops(c, 0, j) * (1 << 20) + m_ops(c, 1, j) * (1 << 10) + m_ops(c, 2, j);
}

SymmPointGroup::SymmPointGroup(const SymmPointGroup& s)
    : m_recnames(s.m_recnames),
      m_sOp(s.m_sOp),
      m_sShort(s.m_sShort),
      m_crysys(s.m_crysys),
      m_neq(s.m_neq),
      m_ipointgp(s.m_ipointgp),
      m_bCentro(s.m_bCentro),
      m_ops(s.m_ops),
      m_sumops(s.m_sumops) {}

SymmPointGroup& SymmPointGroup::operator=(const SymmPointGroup& s) {
    copy(s);
    return *this;
}

void SymmPointGroup::copy(const SymmPointGroup& s) {
    if (&s == this) return;
    m_recnames = s.m_recnames;
    m_sOp = s.m_sOp;
    m_sShort = s.m_sShort;
    m_crysys = s.m_crysys;
    m_neq = s.m_neq;
    m_ipointgp = s.m_ipointgp;
    m_bCentro = s.m_bCentro;
    m_ops.assign(s.m_ops);
    m_sumops.assign(s.m_sumops);
}

bool SymmPointGroup::computeEquivs(int ih, int ik, int il, SymmEquivalents* e) const {
    const int n = m_neq;
    const int half = n / 2;
    const std::uint32_t* S = reinterpret_cast<const std::uint32_t*>(m_sumops.data());
    int* keys = e->m_equivs.data();
    int mult = 0;
    const int uniq =
        packedKeys(S, n, static_cast<std::uint32_t>(ih), static_cast<std::uint32_t>(ik),
                   static_cast<std::uint32_t>(il), keys, &mult);
    e->m_neq = n;
    e->m_mult = mult;
    e->m_uniq = uniq;
    if (!m_bCentro) {
        e->m_bijvoet = 0;
    } else {
        // +1 when the first proper rotation reaching the unique key comes no later than the
        // first improper operation reaching it (operator half + q counting as rotation q).
        int first = 0;
        while (first < half && keys[first] != uniq) ++first;
        int q = 0;
        while (q < first && keys[half + q] != uniq) ++q;
        e->m_bijvoet = q < first ? -1 : 1;
    }

    // Every operator element is -1, 0 or 1, so an image index never exceeds |h|+|k|+|l|:
    // below 512 every key is exact. Beyond that each image is checked.
    const std::int64_t sum = std::llabs(ih) + std::llabs(ik) + std::llabs(il);
    if (sum <= kMaxPackable) [[likely]]
        return true;
    for (int j = 0; j < n; ++j)
        for (int r = 0; r < 3; ++r) {
            const std::int64_t x = static_cast<std::int64_t>(m_ops.az(0, r, j)) * ih +
                                   static_cast<std::int64_t>(m_ops.az(1, r, j)) * ik +
                                   static_cast<std::int64_t>(m_ops.az(2, r, j)) * il;
            if (x < -kMaxPackable || x > kMaxPackable + 1) return false;
        }
    return true;
}

void SymmPointGroup::print(int (*PUTLINE)(const std::string&)) const {
    PUTLINE("Point group \"" + m_sOp + "\", #" + std::to_string(m_ipointgp) + " (internal number)");
    PUTLINE(std::to_string(m_neq) + " symmetry operator" + (m_neq == 1 ? "" : "s"));
    const int p = (m_neq % 8 != 0 && m_neq % 6 == 0) ? 6 : 8;
    for (int first = 0; first < m_neq; first += p) {
        const int last = std::min(first + p, m_neq);
        for (int r = 0; r < 3; ++r) {
            std::ostringstream line;
            for (int j = first; j < last; ++j) {
                line << "   ";
                for (int c = 0; c < 3; ++c) {
                    line.width(2);
                    line << m_ops.az(c, r, j);
                }
            }
            PUTLINE(line.str());
        }
        PUTLINE("");
    }
}

namespace {
// The module's state: the table of point groups, made by symmInit.
struct SymmState {
    SymmPgList table;
};
SymmState s_symm;
}  // namespace

SymmPgList& symmPg() {
    return s_symm.table;
}

void symmInit() {
    s_symm = SymmState{};
    SymmPgList& table = s_symm.table;
    for (const TableRow& row : tableRows())
        table.push_back(SymmPointGroup(row.names, row.sop, row.sh, row.csys, row.cent, row.ops,
                                       row.neq, row.number));
}

const SymmPointGroup& symmGetByName(const std::string& pgname) {
    for (const SymmPointGroup& pg : symmPg())
        for (const std::string& name : pg.m_recnames)
            if (xrayc::strCompAbr(pgname, name, true) == 0) return pg;
    throw SymmErrBadName(__LINE__, pgname);
}

const SymmPointGroup& symmGetByNumber(int ipointgp, bool bFriedel) {
    const SymmPgList& table = symmPg();
    const long long index = 2LL * ipointgp - 2 + (bFriedel ? 1 : 0);
    if (index < 0 || index >= static_cast<long long>(table.size()))
        throw SymmErrBadNumber(__LINE__, ipointgp);
    return table[static_cast<size_t>(index)];
}
