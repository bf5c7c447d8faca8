// Whole files: the sample map of one file or the common one of a list of files, and the copy
// of a parameter file by reading and writing it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/krp_internal.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

using namespace krp_detail;

int krpReadSampleMap(const std::string& file, const std::string& dflt, xrayc::XCVector<int>& imap) {
    // Cleared before the file is opened, so a failed open, a bad card or a file without the card
    // leaves zeros rather than an earlier map.
    for (int i = 0; i < imap.size(); ++i) imap.az(i) = 0;
    xrayc::XCFile f;
    const int rc = f.open(file, dflt, "r");
    if (rc != 0) throw sysErr(rc, __LINE__, file);
    char line[kLineRoom];
    Where where{f.getFilename(), 0, "SMAP   "};
    for (;;) {
        int n = 0;
        int v[8] = {};
        try {
            if (nextLine(f, line, where) != 0) break;
            // The blank in the compared text keeps out longer words that begin with SMAP. Only the
            // first matching line is used, as the loop returns after it.
            if (!sameNoCase(line, "SMAP ", 5) || std::strlen(line) < 5) continue;
            n = Scan(line, 5, &where).ints(v, 8, fSample);
        } catch (const xrayc::XCErr&) {
            // Closes the file before passing on an error of the line reader or of the field scan.
            f.close();
            throw;
        }
        f.close();
        if (n < 1) throw KRPErrShort(__LINE__, ": SMAP", at(where));
        // All the values are checked before one is stored, so a number out of range leaves imap
        // zeroed.
        for (int i = 0; i < n; ++i)
            if (v[i] < -KRP_MAXSAMP || v[i] > KRP_MAXSAMP)
                throw KRPErrSampRange(__LINE__, placeOf(where, i + 1, fSample, v[i]));
        // Values beyond the size of imap are dropped, and entries the card does not give stay 0.
        for (int i = 0; i < n && i < imap.size(); ++i) imap.az(i) = v[i];
        return 0;
    }
    f.close();
    return -1;
}

int krpGetSampleMaps(const std::string& sList, xrayc::XCVector<int>& vSMap) {
    if (vSMap.size() < 8) throw KRPShortSMap(__LINE__);
    // One more than the commas is the most names a comma-separated list can hold: "a,b,c" gives 3.
    const int room = static_cast<int>(std::count(sList.begin(), sList.end(), ',')) + 1;
    std::vector<std::string> names;
    const int n = xrayc::fnmBreakList(sList, &names, room);
    if (n <= 0) throw KRPBadKRPList(__LINE__);
    std::string firstName;
    for (int i = 0; i < n; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        const std::string disp = xrayc::fnmTrim(name, 40);
        xrayc::XCVector<int> map(8, 0);
        // Turns only the -1 for a missing card into this error; what the reader throws passes
        // through unchanged.
        if (krpReadSampleMap(name, "", map) != 0) throw KRPBadSMap(__LINE__, disp);
        if (map.az(0) == 0) throw KRPNoSMap(__LINE__, disp);
        // The first file's map becomes the reference for the others. It stays in vSMap even if a
        // later file then fails to match.
        if (i == 0) {
            for (int j = 0; j < 8; ++j) vSMap.az(j) = map.az(j);
            firstName = disp;
            continue;
        }
        for (int j = 0; j < 8; ++j)
            if (map.az(j) != vSMap.az(j)) throw KRPSMapMatch(__LINE__, firstName, disp);
    }
    // Counts up to the first zero, with negative entries included: 1, -2, 3, 0 gives 3.
    int count = 0;
    while (count < 8 && vSMap.az(count) != 0) ++count;
    return count;
}

int krpCopyFile(const std::string& oldname, const std::string& olddflt, const std::string& newname,
                const std::string& newdflt, PKRP_PUTSTRFUNC PUTSTR, std::string& errstr) {
    errstr.clear();
    std::string from, to, ext;
    xrayc::fnmTranslate(oldname, olddflt, &from);
    xrayc::fnmTranslate(newname, newdflt, &to);
    xrayc::fnmMask(from, ".A", &ext);
    // The source alone decides the extension, and both names are merged with it, so a copy keeps
    // the kind of its source.
    ext = xrayc::strCompare(ext, ".spin", true) == 0 ? ".spin" : ".krp";
    std::string t;
    from = xrayc::fnmMerge(ext, from, &t);
    to = xrayc::fnmMerge(ext, to, &t);
    // A file copied onto itself counts as success and is neither read nor written.
    if (xrayc::strCompare(from, to, true) == 0) return 0;
    KRP k;
    try {
        k.read(from, "", PUTSTR, 0.0);
    } catch (const xrayc::XCErr&) {
        // The caller gets this text and -1 in place of the exception, whose own message is not
        // passed on. The target has not been touched at this point, because writing starts only
        // after a complete read.
        errstr = "Can't read .krp/.spin file: " + xrayc::fnmTrim(from, 60);
        return -1;
    }
    try {
        k.write(to, "", true);
    } catch (const xrayc::XCErr&) {
        errstr = "Can't write .krp/.spin file: " + xrayc::fnmTrim(to, 60);
        return -1;
    }
    return 0;
}
