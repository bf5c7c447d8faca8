// Opening frame files: by name, with an extension that is not found tried again in lower
// case, or through a frame index file ("index#k", or "index##k" with k in base 36), whose names
// are loaded once and kept until another index is named; and the library's opening and closing.
// The frame library's state (FraState) lives here: fraLibOpen and fraLibClose make it afresh,
// the index functions write its names under the library's lock, fra_decode.cpp its balance.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_internal.h"
#include "xrayc/fra_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"

namespace xrayc {

namespace {

fra_detail::FraState s_fra;

constexpr int kIndexLineBytes = 132;

// The index memory is shared by every thread that opens frames, also in programs that never
// open the library, so its lock exists from first use to the end of the process; outside the
// record, which is made afresh under it.
void* fraMutex() {
    static void* const m = [] {
        void* h = nullptr;
        thrCreateMutex(&h);
        return h;
    }();
    return m;
}

// The plain system error of an index file that cannot be opened or read; it stays off the
// debug stream.
[[noreturn]] void throwIndexSysErr(int line, const std::string& name) {
    XCErr e;
    e.set(FraFacility, line, INT_MAX);
    e.appMessage(": " + name);
    throw e;
}

std::string trimBlanks(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

}  // namespace

namespace fra_detail {
FraState& fraState() {
    return s_fra;
}
}  // namespace fra_detail

// The library's lock is made on first use and never destroyed, so that a thread still opening
// frames at rundown cannot find it gone.
void fraLibOpen() {
    ThrMutexLock lock(fraMutex());
    s_fra = fra_detail::FraState{};
}

void fraLibClose() {
    ThrMutexLock lock(fraMutex());
    s_fra = fra_detail::FraState{};
}

XCFile fraOpen(const std::string& file, const std::string& dflt, const std::string& mode) {
    std::string m = mode;
    if (m.find_first_of("Bb") == std::string::npos) m += "b";
    XCFile f;
    if (f.open(file, dflt, m) == 0) return f;

    std::string ext;
    fnmMask(file, ".A", &ext, false);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lower;
    fnmMerge(ext, file, &lower);
    XCFile g;
    const int err = g.open(lower, dflt, m);
    if (err == 0) return g;
    errno = err;
    FraErr e(__LINE__);
    e.appMessage(": " + file);
    throw e;
}

XCFile fraIOpen(const std::string& file, const std::string& dflt, const std::string& mode,
                std::string* opened, int* ier) {
    // Leading blanks are moved to the end and then dropped with the rest of the trailing
    // blanks: no frame file name ends in blanks.
    std::string temp = file;
    strLJust(&temp);
    temp = trimBlanks(temp);
    *opened = temp;

    size_t mark = temp.find("##");
    int base = 36;
    size_t numAt = 0;
    if (mark != std::string::npos) {
        numAt = mark + 2;
    } else {
        mark = temp.find('#');
        if (mark == std::string::npos) {
            *ier = 0;
            return fraOpen(temp, dflt, mode);
        }
        base = 10;
        numAt = mark + 1;
    }
    const std::string indexName = temp.substr(0, mark);
    const std::string number = temp.substr(numAt);

    std::string entry;
    int found;
    {
        ThrMutexLock lock(fraMutex());
        if (!indexName.empty() && (indexName != s_fra.sLastIndex || s_fra.indexStringVec.empty())) {
            s_fra.indexStringVec.clear();
            fraOpenIndex(indexName, dflt);
            s_fra.sLastIndex = indexName;
        }
        int k = 0;
        if (trimBlanks(number).empty() || strToIChecked(number, &k, base) != 0)
            throw FraErrBadInd(__LINE__);
        found = fraReadIndex(k, &entry);
    }
    if (found != 0) {
        *ier = -1;
        return XCFile();
    }
    *opened = entry;
    *ier = 0;
    return fraOpen(entry, dflt, mode);
}

void fraOpenIndex(const std::string& indexname, const std::string& dflt) {
    std::vector<std::string>& indexStringVec = s_fra.indexStringVec;
    if (!indexStringVec.empty()) return;
    XCFile indexFile;
    if (indexFile.open(indexname, dflt, "r") != 0) throwIndexSysErr(__LINE__, indexname);
    char line[kIndexLineBytes];
    // A refused index file leaves none of its names loaded, and says where it was refused.
    const auto refuse = [&](auto e, int lineNo, const std::string& why) {
        indexStringVec.clear();
        e.appMessage(": " + indexFile.getFilename() + " line " + std::to_string(lineNo) + why);
        indexFile.close();
        throw e;
    };
    for (int lineNo = 1;; ++lineNo) {
        int nret = 0;
        const int r = indexFile.getlineDi(line, kIndexLineBytes, &nret);
        if (r == -1) break;
        if (r == EOVERFLOW)
            refuse(FraErrBadInd(__LINE__), lineNo,
                   ": longer than " + std::to_string(kIndexLineBytes - 1) + " characters");
        if (r != 0) {
            XCErr e;
            e.set(FraFacility, __LINE__, INT_MAX);
            refuse(e, lineNo, "");
        }
        // a NUL inside a frame's name would open the file of the name cut there
        if (const int pos = strFindNul(line, static_cast<size_t>(std::max(nret, 0))); pos >= 0)
            refuse(FraErrBadInd(__LINE__), lineNo, ": " + strNulText(pos));
        std::istringstream ss(std::string(line, static_cast<size_t>(std::max(nret, 0))));
        std::string first, second;
        if (!(ss >> first >> second)) refuse(FraErrBadInd(__LINE__), lineNo, "");
        indexStringVec.push_back(second);
    }
    indexFile.close();
}

int fraReadIndex(int line, std::string* s) {
    const std::vector<std::string>& indexStringVec = s_fra.indexStringVec;
    if (line >= 0 && static_cast<size_t>(line) < indexStringVec.size()) {
        *s = indexStringVec[static_cast<size_t>(line)];
        return 0;
    }
    s->clear();
    return -1;
}

void fraCloseIndex() {
    s_fra.indexStringVec.clear();
}

void fraClose(XCFile f) {
    if (f.close() != 0) throw FraErr(__LINE__);
}

}  // namespace xrayc
