// Reconstructed intensities removed in place; the module's state (a copy buffer) is TopfiltState
// s_topfilt, written only by keepCopy.
#include "reflections/topfilt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"

namespace {

const char* const Facility = "TOPF";
constexpr int FacilityNumber = 2034;
constexpr int DbgLevel = 10;

class TopfiltErr : public xrayc::XCErr {
  public:
    TopfiltErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class TopfiltErrInputOpen : public TopfiltErr {
  public:
    TopfiltErrInputOpen(int line, const std::string& name)
        : TopfiltErr(1, line, "Can't open input file " + name) {}
};

class TopfiltErrOutputOpen : public TopfiltErr {
  public:
    TopfiltErrOutputOpen(int line, const std::string& name)
        : TopfiltErr(2, line, "Can't open output file " + name) {}
};

class TopfiltErrNoMem : public TopfiltErr {
  public:
    explicit TopfiltErrNoMem(int line)
        : TopfiltErr(3, line, "Insufficient memory for RfGroup allocation ") {
        setNoMemory();
    }
};

std::string count(const char* label, int n) {
    char b[96];
    std::snprintf(b, sizeof b, "%s%10d", label, n);
    return b;
}

struct InClose {
    void operator()(RfFile* fp) const { rfClose(fp); }
};
struct OutAbandon {
    void operator()(RfFile* fp) const { delete fp; }
};

bool isTopped(const RfReflection& r) {
    return r.status.isSet(14) || r.status.isSet(16);
}
bool isInactive(const RfReflection& r) {
    return r.status.isSet(2);
}
int componentOf(const RfReflection& r) {
    const int c = std::abs(r.iComponentNum);
    return c == 0 ? 1 : c;
}

// The directory part of a full name, with its slash.
std::string dirOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The module's state, written only by keepCopy: its copy buffer, too large for the stack.
struct TopfiltState {
    char buf[1 << 16];
};
TopfiltState s_topfilt;

// Makes keep a copy of the file from: a hard link where the file system allows one, else a
// copy of its bytes; the old keep is replaced only by a complete one. 0 or the system error.
int keepCopy(const std::string& from, const std::string& keep) {
    std::string uniq;
    xrayc::fnmUniq("topfiltk.tmp", &uniq);
    const std::string name = dirOf(keep) + uniq;
    xrayc::SigTemp link;
    if (link.create(name, [&] { return ::link(from.c_str(), name.c_str()) == 0 ? 0 : errno; }) ==
        0) {
        if (std::rename(name.c_str(), keep.c_str()) != 0) return errno;  // link removes it
        link.release();
        return 0;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(from.c_str(), "rb"),
                                                       &std::fclose);
    if (!in) return errno;
    xrayc::XCTempFile out;
    int rc = out.open(keep, "", true);
    if (rc != 0) return rc;
    char(&buf)[1 << 16] = s_topfilt.buf;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0)
        if ((rc = out.file().write(buf, static_cast<int>(n))) != 0) return rc;
    if (std::ferror(in.get())) return EIO;
    return out.commit();
}

}  // namespace

int topfilt(const std::string& infile, const std::string& indflt, const std::string& sKeepSuffix,
            bool bRejectAllTopped, bool bRejectAllInactive, int /*iVerbosity*/, const int* ipointgp,
            const int* ifriedel, TopfiltStats* stats, RF_PUTLINEFUNC PUTLINE,
            RF_PUTWARNFUNC PUTWARN) {
    std::unique_ptr<RfGroup> group(new (std::nothrow) RfGroup);
    if (!group) throw TopfiltErrNoMem(__LINE__);
    *stats = TopfiltStats{};

    // The temporary lies beside the input, so that it replaces the input in one rename, and
    // takes the input's extension, so that it has the input's form.
    std::string full, ext, uniq, name, keep;
    xrayc::fnmTranslate(infile, indflt, &full);
    xrayc::fnmMask(full, ".A", &ext);
    if (ext.empty()) ext = ".raw";
    const std::string temp = dirOf(full) + xrayc::fnmUniq("topfilt.tmp", &uniq) + ext;
    // held from before it is made until it replaces the input; removed on every failure
    xrayc::SigTemp held;
    if (!sKeepSuffix.empty()) {
        xrayc::fnmMask(infile, "A", &name);
        xrayc::fnmMerge(name + sKeepSuffix, infile, &keep);
    }

    int ier = 0;
    std::unique_ptr<RfFile, InClose> in(rfOpen(infile, indflt, "r", &ier));
    if (!in) throw TopfiltErrInputOpen(__LINE__, infile);
    // the kept copy is made after the pass: a name it cannot have fails the filter before it
    if (!keep.empty() && xrayc::filCanCreate(keep, indflt) != 0) {
        in.reset();
        throw TopfiltErrOutputOpen(__LINE__, keep);
    }
    std::string tempFull;
    xrayc::fnmTranslate(temp, indflt, &tempFull);
    held.hold(tempFull);
    std::unique_ptr<RfFile, OutAbandon> out(
        rfOpen(temp, indflt, "w", &ier, in->m_type == RF_HKL_SHORT));
    if (!out) {
        in.reset();
        throw TopfiltErrOutputOpen(__LINE__, temp);
    }

    PUTLINE("");
    PUTLINE("Filtering missing-volume reconstructed intensities in " + infile);
    if (!keep.empty()) PUTLINE("Unfiltered contents will be saved in " + keep);
    PUTLINE("Temporary filename: " + temp);
    PUTLINE(bRejectAllTopped
                ? "Topped-peak reconstructions will be rejected"
                : "Topped-peak reconstructions will be rejected if a non-topped equivalent exists");
    PUTLINE(bRejectAllInactive ? "Inactive-volume reconstructions will be rejected"
                               : "Inactive-volume reconstructions will be kept");

    // A measured reflection that may stand in for the topped one r.
    const auto replaces = [&](const RfMulti& t, const RfReflection& r) {
        if (t.n() != 1) return false;
        const RfReflection& m = t.m_rf[0];
        if (componentOf(m) != componentOf(r) || isTopped(m)) return false;
        if (isInactive(m) && bRejectAllInactive) return false;
        return !r.iHKLs.bIsSatellite() || m.iKey == r.iKey;
    };

    int rc;
    while ((rc = rfReadGroup(in.get(), RfMask(), 0, ipointgp, ifriedel, group.get())) == 0) {
        const int neq = group->n();
        for (int s = 0; s < neq; ++s) {
            RfMulti& spot = group->m_rf[s];
            ++stats->m_n;
            if (spot.n() <= 0) continue;
            const RfReflection& first = spot.m_rf[0];
            if (isInactive(first)) ++stats->m_ninactive_read;
            if (isTopped(first)) ++stats->m_ntopped_read;
            spot.m_exclude[0] = false;
            if (spot.n() == 1) {
                if (isInactive(first) && bRejectAllInactive) {
                    spot.m_exclude[0] = true;
                    ++stats->m_ninactive;
                }
                if (isTopped(first)) {
                    bool drop = bRejectAllTopped;
                    for (int t = 0; !drop && t < neq; ++t)
                        drop = t != s && replaces(group->m_rf[t], first);
                    if (drop) {
                        spot.m_exclude[0] = true;
                        ++stats->m_ntopped;
                    }
                }
            } else {
                for (int i = 0; i < spot.n(); ++i) {
                    const RfReflection& r = spot.m_rf[i];
                    if (isInactive(r) && bRejectAllInactive) {
                        spot.m_exclude[0] = true;
                        ++stats->m_ninactive;
                    }
                    if (isTopped(r) && bRejectAllTopped) {
                        spot.m_exclude[0] = true;
                        ++stats->m_ntopped;
                    }
                }
            }
        }
        for (int s = 0; s < neq; ++s) {
            const RfMulti& spot = group->m_rf[s];
            bool excluded = false;
            for (int i = 0; i < spot.n(); ++i) excluded = excluded || spot.m_exclude[i];
            if (excluded || spot.n() <= 0) continue;
            if (rfWriteSpotOrWarn(out.get(), spot, PUTWARN))
                ++stats->m_nwritten;
            else
                ++stats->m_nbad;
        }
    }
    if (rc != -1) rfThrowSystemError(rc, Facility, "reading " + infile, __LINE__);
    in.reset();
    if ((rc = rfCloseSpotFile(out.release())) != 0)
        rfThrowSystemError(rc, Facility, "writing " + temp, __LINE__);

    PUTLINE(count("Number of spots read:                     ", stats->m_n));
    PUTLINE(count("Total topped-peak reconstructions:        ", stats->m_ntopped_read));
    PUTLINE(count("Total inactive-volume reconstructions:    ", stats->m_ninactive_read));
    PUTLINE(count("Topped-peak reconstructions rejected:     ", stats->m_ntopped));
    PUTLINE(count("Inactive-volume reconstructions rejected: ", stats->m_ninactive));
    PUTLINE(count("Number unwritable (I, sigma too large):   ", stats->m_nbad));
    PUTLINE(count("Number written:                           ", stats->m_nwritten));

    // The input keeps its name throughout: the kept copy is made while it stands, and the
    // filtered file then takes its place in one rename.
    if (!keep.empty()) {
        std::string keepFull;
        xrayc::fnmTranslate(keep, indflt, &keepFull);
        if ((rc = keepCopy(full, keepFull)) != 0) {
            PUTLINE("Error renaming input file to " + keep);
            rfThrowSystemError(rc, Facility, "saving " + infile + " in " + keep, __LINE__);
        }
        PUTLINE("Unfiltered data successfully saved in " + keep);
    }
    try {
        xrayc::filRename(temp, indflt, infile, indflt);
    } catch (const xrayc::XCErr&) {
        PUTLINE("Error renaming temporary filtered file to " + infile);
        throw;
    }
    held.release();
    PUTLINE("Filtered data successfully saved in " + infile);
    return 0;
}
