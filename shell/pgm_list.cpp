/*
 * Turns the typed per-component and per-sample lists into filled value vectors and tests a sample
 * map against the counts of the other lists. A parse function sets up a user-data record, passes
 * it with a null item to the matching validator, then copies out m_vals and the count; the
 * validators can also be called directly with such a record. A validator reports twice, by its
 * result (0 or negative) and by m_nfound. pgmValidateCompoundSample comes after parsing: it takes
 * the parsed map and counts, may rewrite the map, and raises one of the PgmErr types.
 */
#include "shell/pgm_list.h"

#include <algorithm>
#include <cctype>

#include "crystal/hkl_lib.h"
#include "refine/zentals.h"
#include "xrayc/err_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "PGM";
const int FacilityNumber = 2037;
const int DbgLevel = 10;

// Base of the errors below; the number passed as ier, 1 to 9, tells them apart while facility and
// level stay fixed.
class PgmErr : public xrayc::XCErr {
  public:
    PgmErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class PgmShortSMap : public PgmErr {
  public:
    explicit PgmShortSMap(int line) : PgmErr(1, line, "Under-allocated sample map") {}
};

class PgmErrUnwanted : public PgmErr {
  public:
    explicit PgmErrUnwanted(int line)
        : PgmErr(2, line, "Sample map contains no \"wanted\" components") {}
};

class PgmErrSMapHole : public PgmErr {
  public:
    PgmErrSMapHole(int line, int present, int missing)
        : PgmErr(3, line,
                 "Non-contiguous sample numbering: map contains sample " + std::to_string(present) +
                     " but no sample " + std::to_string(missing)) {}
};

class PgmErrNPtGps : public PgmErr {
  public:
    explicit PgmErrNPtGps(int line)
        : PgmErr(4, line, "Number of point groups exceeds number of samples in sample map") {}
};

class PgmErrNLatts : public PgmErr {
  public:
    explicit PgmErrNLatts(int line)
        : PgmErr(5, line, "Number of lattice types exceeds number of samples in sample map") {}
};

class PgmErrNLocs : public PgmErr {
  public:
    explicit PgmErrNLocs(int line)
        : PgmErr(6, line,
                 "Number of local crystal-system constraints exceeds number of samples in "
                 "sample map") {}
};

class PgmErrNGlobs : public PgmErr {
  public:
    explicit PgmErrNGlobs(int line)
        : PgmErr(7, line,
                 "Number of global crystal-system constraints exceeds number of samples in "
                 "sample map") {}
};

class PgmErrNLocMasks : public PgmErr {
  public:
    explicit PgmErrNLocMasks(int line)
        : PgmErr(8, line,
                 "Number of local constraint masks exceeds number of samples in sample map") {}
};

class PgmErrNGlobMasks : public PgmErr {
  public:
    explicit PgmErrNGlobMasks(int line)
        : PgmErr(9, line,
                 "Number of global constraint masks exceeds number of samples in sample map") {}
};

// Both the highest sample number and the number of map elements pgmParseSMap fills, so counts[]
// below needs one element more.
const int kMaxSamples = 8;
const int kNotGiven = -9999;

void setReason(std::string* errstr, const std::string& reason) {
    if (errstr) *errstr = reason;
}

// Leading blanks and tabs are passed over. A blank list is not the keyword and goes on to the
// integer validator.
bool isKRP(const std::string& list) {
    const size_t first = list.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    return xrayc::strCompare(list.substr(first), "$KRP", true) == 0;
}

// The placeholder entry of a failed list position, named by what was typed there.
SymmPointGroup namedPlaceholder(const std::string& name) {
    // The rest of the group keeps its default values, so only m_recnames tells a placeholder's
    // origin; it holds exactly one non-empty name.
    SymmPointGroup pg;
    pg.m_recnames.assign(1, name.empty() ? std::string("<NULL>") : name);
    return pg;
}

}  // namespace

int pgmSMAPValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                     void* userdata) {
    auto* ud = static_cast<CmdListOfIntUserData*>(userdata);
    if (ud && isKRP(list)) {
        // the map is to be taken from the parameter file
        ud->m_nfound = 1;
        // The empty vector is what makes pgmParseSMap leave the caller's map alone, while the
        // count of 1 still reads as a valid list.
        ud->m_vals.clear();
        return 0;
    }
    return cmdListOfIntValidator(list, item, errstr, userdata);
}

int pgmListOfMasksValidator(const std::string& list, CmdPoolTextCustom*, std::string* errstr,
                            void* userdata) {
    auto* ud = static_cast<PgmListOfMasksUserData*>(userdata);
    if (!ud) {
        setReason(errstr, "No list settings given");
        return -1;
    }
    std::vector<std::string> entries;
    const int n = xrayc::strParseList(list, &entries);
    ud->m_vals.clear();
    // A leading empty entry repeats this 0. With m_minvals 4 and entries (empty), m, (empty) the
    // values become 0, m, m, m.
    int prev = 0;
    // A short list is filled up to m_minvals, but a longer one is kept whole, so m_vals can hold
    // more than m_minvals entries.
    const int count = std::max(n, ud->m_minvals);
    for (int i = 0; i < count; ++i) {
        if (i >= n || entries[i].empty()) {
            ud->m_vals.push_back(prev);
            continue;
        }
        const int mask = zentalsStringToMask(entries[i]);
        if (mask < 0) {
            // The failed position and those after it get 0, so the vector still has at least
            // m_minvals entries. With m_minvals 4 and a bad second entry it holds the first mask
            // and three zeros, and the result is -2.
            for (int k = i; k < ud->m_minvals; ++k) ud->m_vals.push_back(0);
            ud->m_nfound = -(i + 1);
            setReason(errstr, "Can't interpret constraint mask at position " +
                                  std::to_string(i + 1) + " in list");
            return -(i + 1);
        }
        ud->m_vals.push_back(mask);
        prev = mask;
    }
    // An empty list is valid and counts as one entry, since callers read a count below 1 as
    // failure.
    ud->m_nfound = n > 0 ? n : 1;
    return 0;
}

int pgmListOfPtGpsValidator(const std::string& list, CmdPoolTextCustom*, std::string* errstr,
                            void* userdata) {
    auto* ud = static_cast<PgmListOfPtGpsUserData*>(userdata);
    if (!ud) {
        setReason(errstr, "No list settings given");
        return -1;
    }
    std::vector<std::string> entries;
    const int n = xrayc::strParseList(list, &entries);
    ud->m_vals.clear();
    SymmPointGroup prev;
    try {
        // The group used for an empty entry with none before it, and for the whole fill of an
        // empty list.
        prev = symmGetByName("2/mB");
    } catch (const xrayc::XCErr&) {
        // no point-group table yet: every named entry fails below
    }
    const int count = std::max(n, ud->m_minvals);
    for (int i = 0; i < count; ++i) {
        if (i >= n || entries[i].empty()) {
            ud->m_vals.push_back(prev);
            continue;
        }
        // Stays null when either lookup raises, so an unknown name becomes a position error in
        // errstr and no exception leaves the validator.
        const SymmPointGroup* pg = nullptr;
        try {
            // a group without a centre is kept as the centrosymmetric group of its class
            pg = &symmGetByNumber(symmGetByName(entries[i]).m_ipointgp, true);
        } catch (const xrayc::XCErr&) {
            pg = nullptr;
        }
        if (!pg) {
            // Placeholders stand only for positions that were typed and lie below m_minvals. With
            // three entries, m_minvals 8 and the second one bad, the vector ends with three
            // elements, not eight.
            for (int k = i; k < ud->m_minvals && k < n; ++k)
                ud->m_vals.push_back(namedPlaceholder(entries[k]));
            ud->m_nfound = -(i + 1);
            setReason(errstr, "Can't interpret point group at position " + std::to_string(i + 1) +
                                  " in list: " + entries[i]);
            return -(i + 1);
        }
        ud->m_vals.push_back(*pg);
        prev = *pg;
    }
    ud->m_nfound = n;
    return 0;
}

int pgmListOfLattValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                           void* userdata) {
    auto* ud = static_cast<CmdListOfEnumUserData*>(userdata);
    if (!ud) {
        setReason(errstr, "No list settings given");
        return -1;
    }
    // The names are rebuilt at each call, so a caller sets only the limits and the fill count.
    ud->m_names.clear();
    // Names exist only for codes 0 to hklLatticeGeneral, so a larger m_hi is cut here. They start
    // at code 0 even when m_lo is higher, which is why m_ibase is 0.
    const int last = std::min(ud->m_hi, static_cast<int>(hklLatticeGeneral));
    // the full short text must be typed: "R" alone is neither Ro nor Rr
    for (int code = 0; code <= last; ++code)
        ud->m_names.push_back(hklGetLatticeText(code, false) + "*");
    ud->m_ibase = 0;
    return cmdListOfEnumValidator(list, item, errstr, ud);
}

int pgmParseListOfInt(const std::string& list, int lo, int hi, std::string* errstr,
                      std::vector<int>* vals, int minvals) {
    CmdListOfIntUserData ud;
    ud.m_lo = lo;
    ud.m_hi = hi;
    ud.m_minvals = minvals;
    const int r = cmdListOfIntValidator(list, nullptr, errstr, &ud);
    // The values are copied after a failure too; the result, not the vector, tells whether the
    // list was good.
    if (vals) *vals = ud.m_vals;
    return r == 0 ? ud.m_nfound : r;
}

int pgmParseSMap(const std::string& list, std::string* errstr, xrayc::XCVector<int>* smap) {
    // Tested before parsing because the copy below writes elements 0 to 7.
    if (!smap || smap->size() < kMaxSamples) throw PgmShortSMap(__LINE__);
    CmdListOfIntUserData ud;
    // A negative number names a sample whose component is not wanted, so the range runs from -8 to
    // 8.
    ud.m_lo = -kMaxSamples;
    ud.m_hi = kMaxSamples;
    // All eight elements are filled, but the result counts only typed entries: "1,1,2" gives
    // 1,1,2,2,2,2,2,2 and 3. That count is what belongs in nSMap of pgmValidateCompoundSample.
    ud.m_minvals = kMaxSamples;
    const int r = pgmSMAPValidator(list, nullptr, errstr, &ud);
    if (!ud.m_vals.empty()) {
        const int n = std::min(static_cast<int>(ud.m_vals.size()), kMaxSamples);
        for (int i = 0; i < n; ++i) smap->az(i) = ud.m_vals[i];
    }
    return r == 0 ? ud.m_nfound : r;
}

int pgmParseListOfMasks(const std::string& list, std::string* errstr, std::vector<int>* vals,
                        int minvals) {
    PgmListOfMasksUserData ud;
    ud.m_minvals = minvals;
    // The validator's result can be dropped because m_nfound holds the same negative position on
    // failure and the count otherwise.
    pgmListOfMasksValidator(list, nullptr, errstr, &ud);
    if (vals) *vals = ud.m_vals;
    return ud.m_nfound;
}

int pgmParseListOfPtGps(const std::string& list, std::string* errstr,
                        std::vector<SymmPointGroup>* vals, int minvals) {
    PgmListOfPtGpsUserData ud;
    ud.m_minvals = minvals;
    pgmListOfPtGpsValidator(list, nullptr, errstr, &ud);
    if (vals) *vals = ud.m_vals;
    return ud.m_nfound;
}

int pgmParseListOfLatt(const std::string& list, std::string* errstr, std::vector<int>* vals,
                       int minvals, int lo, int hi) {
    CmdListOfEnumUserData ud;
    ud.m_lo = lo;
    ud.m_hi = hi;
    ud.m_minvals = minvals;
    pgmListOfLattValidator(list, nullptr, errstr, &ud);
    if (vals) *vals = ud.m_vals;
    return ud.m_nfound;
}

void pgmValidateCompoundSample(const std::vector<SymmPointGroup>*, const std::vector<int>*,
                               xrayc::XCVector<int>* smap, int nPtGps, int nLatts, int nSMap,
                               int nLocs, int nGlobs, int nLocMasks, int nGlobMasks) {
    if (nSMap < 1 || !smap) throw PgmErrUnwanted(__LINE__);
    // a count beyond the map's storage would read past it
    const int s = std::min(nSMap, smap->size());
    bool anyWanted = false;
    for (int i = 0; i < s; ++i) {
        int& v = smap->az(i);
        // This writes into the caller's map before the remaining tests, so the zeros stay replaced
        // even when one of them raises.
        if (v == 0) v = 1;
        // Zeros are already 1 here, so this means a positive entry: 1,-2 passes and -1,-2 raises.
        if (v >= 0) anyWanted = true;
    }
    if (!anyWanted) throw PgmErrUnwanted(__LINE__);

    // Indexed by sample number, element 0 unused. The sign is ignored, since an unwanted component
    // still shows that its sample exists: 1,-2,1 gives counts 2 and 1, hence two samples.
    int counts[kMaxSamples + 1] = {0};
    for (int i = 0; i < s; ++i) {
        const int v = smap->az(i);
        for (int samp = 1; samp <= kMaxSamples; ++samp)
            if (v == samp || v == -samp) ++counts[samp];
    }
    int nSamples = 0;
    for (int samp = 1; samp <= kMaxSamples; ++samp)
        if (counts[samp] > 0) ++nSamples;

    // Only the lowest absent sample needs looking at. For 1,3 that is 2, and finding 3 above it
    // raises; for 1,2 it is 3 with nothing higher, so the numbering has no gap and the loop ends.
    for (int samp = 1; samp <= kMaxSamples; ++samp) {
        if (counts[samp] > 0) continue;
        for (int higher = samp + 1; higher <= kMaxSamples; ++higher)
            if (counts[higher] > 0) throw PgmErrSMapHole(__LINE__, higher, samp);
        break;
    }

    // A list shorter than the number of samples passes. With two samples, one or two point groups
    // are accepted and three raise.
    const auto exceeds = [nSamples](int n) { return n > kNotGiven && n > nSamples; };
    if (exceeds(nPtGps)) throw PgmErrNPtGps(__LINE__);
    if (exceeds(nLatts)) throw PgmErrNLatts(__LINE__);
    if (exceeds(nLocs)) throw PgmErrNLocs(__LINE__);
    if (exceeds(nGlobs)) throw PgmErrNGlobs(__LINE__);
    if (exceeds(nLocMasks)) throw PgmErrNLocMasks(__LINE__);
    if (exceeds(nGlobMasks)) throw PgmErrNGlobMasks(__LINE__);
}
