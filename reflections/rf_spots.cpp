// Spots and groups on a file: a spot read as its run of component records (filtered by
// component mask and status), written back, and rekeyed to its unique indices.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "crystal/symm_lib.h"
#include "reflections/rf_internal.h"
#include "reflections/rf_lib.h"

using namespace rf_internal;

namespace {

// Thrown for more component records than RF_MAXSPOTCOMP, on reading as on writing, and by
// rfWriteMulti for a component number beyond 8. Its status 3 is not among those doesNotFit
// accepts, so rfWriteSpotOrWarn passes it on.
class RfErrNumComponents : public RfErr {
  public:
    RfErrNumComponents(int line, int lineno, const std::string& file)
        : RfErr(3, line,
                "Too many components in input spot; line#,file= " + d(lineno) + " " + file) {}
};

class RfErrNumEq : public RfErr {
  public:
    RfErrNumEq(int line, int lineno, const std::string& file)
        : RfErr(4, line, "Too many symmetry equivalents; line#,file= " + d(lineno) + " " + file) {}
};

class RfErrComponentNum : public RfErr {
  public:
    RfErrComponentNum(int line, int lineno, const std::string& file)
        : RfErr(10, line, "Component number too large; line#,file= " + d(lineno) + " " + file) {}
};

// Equivalents whose indices do not pack would share keys with other reflections.
class RfErrKeyRange : public RfErr {
  public:
    RfErrKeyRange(int line, int lineno, const std::string& file)
        : RfErr(20, line,
                "Indices of equivalents exceed the range of symmetry keys; line#,file= " +
                    d(lineno) + " " + file) {}
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spots and groups

int rfReadMulti(RfFile* fp, const RfMask& mask, int statmask, RfMulti* rf) {
    // A spot handed back by rfReadGroup comes out as it was stored; it passed the filters when
    // first read, and mask and statmask are not applied to it again.
    if (fp->m_bIsPushedBack) {
        fp->pop(rf);
        return 0;
    }
    RfReflection& extra = rfState().extra;
    for (;;) {
        bool skip = false;
        int accepted = 0;
        int rc = 0;
        bool rejected = false;  // a spot of rejected records only: start again
        rf->m_ncomponents = 0;
        for (;;) {
            const int n = rf->m_ncomponents;
            // When all slots are taken by an unclosed spot, one more record is read into the
            // shared spare. End of file then still comes back as rc, and only a record really read
            // raises the error.
            const bool full = n >= RF_MAXSPOTCOMP;
            RfReflection* r = full ? &extra : &rf->m_rf[n];
            if (!full) rf->m_exclude[n] = false;
            if ((rc = rfReadLine(fp, r)) != 0) break;
            if (full) throw RfErrNumComponents(__LINE__, fp->m_lineno, fp->name());
            const int c = std::abs(r->iComponentNum);
            // This stands before the status test, so a masked component drops its whole spot even
            // if its own record is rejected by status. The bound keeps the mask index within 0..8.
            if (c <= 8 && mask.test(c)) skip = true;
            // A negative component number means that more records of the spot follow; zero or
            // above ends it.
            const bool closes = r->iComponentNum >= 0;
            if ((r->status.bitmask() & statmask) != 0) {
                if (!closes) continue;  // the slot is used again
                if (n == 0) {
                    rejected = true;
                    break;
                }
                // the last stored record closes the spot in its place
                ++accepted;
                // With records -1, -2, 3 of which the 3 is rejected, -1 and -2 are stored and the
                // latter becomes 2, so the stored spot still ends in a non-negative number.
                RfReflection& last = rf->m_rf[n - 1];
                last.iComponentNum = std::abs(last.iComponentNum);
                break;
            }
            ++accepted;
            ++rf->m_ncomponents;
            if (closes) break;
        }
        if (rejected) continue;
        if (accepted > 1 && mask.test(0)) skip = true;
        // Must precede the skip test: a masked spot cut short by the end of the file would
        // otherwise send the loop reading on.
        if (rc != 0) return rc;
        if (!skip) return 0;
    }
}

int rfWriteMulti(RfFile* fp, const RfMulti& rf) {
    if (rf.m_ncomponents > RF_MAXSPOTCOMP)
        throw RfErrNumComponents(__LINE__, fp->m_lineno, fp->name());
    // The closing sign belongs to the last record really written. Components 1, 2, 3 with the
    // third excluded go out as -1 and 2; with all excluded nothing is written and the result is 0.
    int last = -1;
    for (int i = 0; i < rf.m_ncomponents; ++i)
        if (!rf.m_exclude[i]) last = i;
    int written = 0;
    for (int i = 0; i <= last; ++i) {
        if (rf.m_exclude[i]) continue;
        if (std::abs(rf.m_rf[i].iComponentNum) > 8)
            throw RfErrNumComponents(__LINE__, fp->m_lineno, fp->name());
        rfWrite(fp, rf.m_rf[i], i == last ? 1 : -1);
        ++written;
    }
    return written;
}

namespace {

// Sets the record's key and signed multiplicity from the equivalents of its h, k, l under the
// Laue class and Friedel flag of its component (0 counting as 1).
template <class PointGroupOf>
void keyRecord(RfFile* fp, RfReflection* r, const PointGroupOf& groupOf) {
    int c = std::abs(r->iComponentNum);
    if (c == 0) c = 1;
    if (c > 8) throw RfErrComponentNum(__LINE__, fp->m_lineno, fp->name());
    SymmEquivalents& eq = rfState().equivs;
    // The result lands in the shared equivs object, so key and multiplicity are copied out before
    // the next record overwrites it.
    if (!groupOf(c - 1).computeEquivs(r->iHKLs.h(), r->iHKLs.k(), r->iHKLs.l(), &eq))
        throw RfErrKeyRange(__LINE__, fp->m_lineno, fp->name());
    r->iKey = eq.m_uniq;
    r->iMult = eq.m_bijvoet != 0 ? eq.m_bijvoet * eq.m_mult : eq.m_mult;
}

}  // namespace

int rfRekeyMulti(RfFile* fp, const SampCompound& s, const RfMask& mask, int statmask, RfMulti* rf) {
    const int rc = rfReadMulti(fp, mask, statmask, rf);
    const auto groupOf = [&s](int ninfile) -> const SymmPointGroup& {
        return symmGetByNumber(s.f_iPointgp(ninfile), s.f_iFriedel(ninfile) != 0);
    };
    // Runs whatever rc is, so records stored before a failed read are keyed too.
    for (int i = 0; i < std::min(rf->m_ncomponents, RF_MAXSPOTCOMP); ++i)
        keyRecord(fp, &rf->m_rf[i], groupOf);
    return rc;
}

int rfReadGroup(RfFile* fp, const RfMask& mask, int statmask, const int* ipointgp,
                const int* ifriedel, RfGroup* rf) {
    const auto groupOf = [ipointgp, ifriedel](int ninfile) -> const SymmPointGroup& {
        return symmGetByNumber(ipointgp[ninfile], ifriedel[ninfile] != 0);
    };
    rf->m_neq = 0;
    int key = 0;
    for (;;) {
        RfMulti& spot = rf->m_rf[rf->m_neq];
        const int rc = rfReadMulti(fp, mask, statmask, &spot);
        if (rc != 0) return rf->m_neq > 0 ? 0 : rc;
        if (spot.m_ncomponents <= 0) continue;
        // The last record of a spot stands for it: its key alone decides the group, and 0 or -1
        // there counts as not yet computed.
        RfReflection& prime = spot.m_rf[spot.m_ncomponents - 1];
        if (prime.iKey == 0 || prime.iKey == -1) keyRecord(fp, &prime, groupOf);
        if (rf->m_neq == 0) {
            key = prime.iKey;
            rf->m_neq = 1;
            continue;
        }
        if (prime.iKey != key) {
            // The first spot of the next group is already read, so it is pushed back and opens the
            // next call's group.
            fp->pushback(spot);
            return 0;
        }
        // One slot stays reserved for this look-ahead: with 10 slots, nine spots form the largest
        // group and a tenth with the same key is refused.
        if (rf->m_neq > RF_MAXGROUPSLOTS - 2) throw RfErrNumEq(__LINE__, fp->m_lineno, fp->name());
        ++rf->m_neq;
    }
}
