// The process-wide table of the 32 point groups (16 Laue classes, each as a rotation group
// and as its centrosymmetric group), look-ups by symbol and by number, and the symmetry
// equivalents of a reflection.
#pragma once

#include <string>
#include <vector>

#include "xrayc/cub_lib.h"
#include "xrayc/mat_lib.h"

enum CrysysCode {
    crysysNone = 0,
    crysysTriclinic = 1,
    crysysMonoclinicC = 2,
    crysysMonoclinicB = 3,
    crysysMonoclinicA = 4,
    crysysOrthorhombic = 5,
    crysysTetragonal = 6,
    crysysHexagonal = 7,
    crysysRhombohedral = 8,
    crysysCubic = 9
};

// The equivalents of one reflection as packed keys (HKLKey::m_hkl form), one per operator.
class SymmEquivalents {
  public:
    SymmEquivalents();

    std::vector<int> m_equivs;  // 48 keys; only the first m_neq are valid
    int m_neq;
    int m_uniq;     // the largest key: the group's representative
    int m_bijvoet;  // +1 or -1 in a centrosymmetric group, 0 otherwise
    int m_mult;     // operators, the identity included, that leave the reflection unchanged
};

class SymmPointGroup {
  public:
    typedef xrayc::XCCube<int> ICube;
    typedef xrayc::XCMatrix<int> IMatrix;

    // A placeholder ("Unknown", number 0) for pre-filling vectors of entries.
    SymmPointGroup();
    // ops: nine integers per operator, row by row; a centrosymmetric entry reads neq / 2 of
    // them and adds their negatives.
    SymmPointGroup(const std::vector<std::string>& recn, const std::string& sop,
                   const std::string& sh, CrysysCode csys, bool cent, const int* ops, int neq,
                   int ipointgp);
    SymmPointGroup(const SymmPointGroup& s);
    SymmPointGroup& operator=(const SymmPointGroup& s);
    void copy(const SymmPointGroup& s);

    // Fills e; false when an equivalent's indices leave -511..512, where packed keys of
    // different reflections can coincide (the keys are then not to be used).
    [[nodiscard]] bool computeEquivs(int ih, int ik, int il, SymmEquivalents* e) const;
    void print(int (*PUTLINE)(const std::string&)) const;

    std::vector<std::string> m_recnames;  // accepted names, "*" marking the shortest form
    std::string m_sOp;                    // full symbol: "2(C-unique)"
    std::string m_sShort;                 // short symbol written to parameter files: "2C"
    CrysysCode m_crysys;
    int m_neq;
    int m_ipointgp;  // Laue-class number 1..16, shared by both entries of a pair
    bool m_bCentro;
    ICube m_ops;       // (column, row, operator)
    IMatrix m_sumops;  // (column, operator): the operator's column packed like a key
};

typedef std::vector<SymmPointGroup> SymmPgList;

void symmInit();
SymmPgList& symmPg();
const SymmPointGroup& symmGetByName(const std::string& pgname);
const SymmPointGroup& symmGetByNumber(int ipointgp, bool bFriedel);
