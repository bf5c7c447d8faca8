#include "reflections/rf_spotout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "xrayc/err_lib.h"

namespace {

constexpr int kRfFacilityNumber = 2003;

// The writer's refusals of a value its columns or fields cannot hold.
bool doesNotFit(const xrayc::XCErr& e) {
    const int status = e.get();
    if (status >> 16 != kRfFacilityNumber) return false;
    switch (status & 0xffff) {
        case 5:   // peak sum
        case 6:   // background sum
        case 7:   // I or sigma
        case 10:  // I, or the component number
        case 11:  // sigma
        case 19:  // any other item
            return true;
        default:
            return false;
    }
}

std::string fmt(const char* f, int n, const RfReflection& r, bool withCount) {
    char b[200];
    if (withCount)
        std::snprintf(b, sizeof b, f, n, r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(),
                      static_cast<double>(r.fI), static_cast<double>(r.fSigma));
    else
        std::snprintf(b, sizeof b, f, r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(),
                      static_cast<double>(r.fI), static_cast<double>(r.fSigma));
    return b;
}

}  // namespace

bool rfWriteSpotOrWarn(RfFile* fp, const RfMulti& spot, RF_PUTWARNFUNC PUTWARN) {
    const int lines = fp->m_lineno, refls = fp->m_nrefls;
    std::FILE* f = fp->m_fp->getFp();
    // Only a spot of several records can be refused half-way through.
    const long at = spot.n() > 1 && f != nullptr ? std::ftell(f) : -1;
    try {
        rfWriteMulti(fp, spot);
        return true;
    } catch (const xrayc::XCErr& e) {
        if (!doesNotFit(e)) throw;
        if (fp->m_nrefls != refls) {
            // Records left in the file would join the next spot: take them back, and where
            // that is impossible the refusal stands as an error.
            if (at < 0 || std::fseek(f, at, SEEK_SET) != 0) throw;
            fp->m_lineno = lines;
            fp->m_nrefls = refls;
        }
    }
    const RfReflection& r = spot.m_rf[0];
    if (spot.n() > 1)
        PUTWARN(2, false,
                fmt("WARNING: Can't write %d components starting with HKL,I,Sigma = %4d%4d%4d "
                    "%14.5e %14.5e ",
                    spot.n(), r, true));
    else
        PUTWARN(2, false,
                fmt("WARNING: Can't write HKL,I,Sigma = %4d%4d%4d %14.5e %14.5e ", 0, r, false));
    PUTWARN(2, true, "Reflection counted as \"BAD\" and omitted from output");
    return false;
}

int rfCloseSpotFile(RfFile* fp) {
    std::FILE* f = fp->m_fp->getFp();
    if (f != nullptr) {
        int rc = 0;
        errno = 0;
        if (std::ferror(f) || std::fflush(f) != 0) {
            rc = errno != 0 ? errno : EIO;
        } else {
            const long pos = std::ftell(f);
            struct stat st {};
            const int fd = fileno(f);
            if (pos >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > pos &&
                ::ftruncate(fd, pos) != 0)
                rc = errno;
        }
        if (rc != 0) {
            delete fp;  // the target stays as it was
            return rc;
        }
    }
    return rfClose(fp);
}

void rfThrowSystemError(int rc, const char* facility, const std::string& what, int line) {
    xrayc::XCErr e;
    e.set(0, rc, std::system_category().message(rc) + ": " + what, facility, line, 10);
    throw e;
}
