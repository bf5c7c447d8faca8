/*
 * Splits file names into parts as plain text and puts parts back together, for slash paths as well
 * as bracketed names with a root and a version. Masking and merging both rest on splitName, which
 * records where each part lies, and trimming, unique names, list breaking and device expansion are
 * built from those two. Translation expands logical names in the base and the default through the
 * environment lookup and then merges the two results. Results are gathered in a local string
 * before they are stored, so a caller may pass its input as the output, as fnmTrim and fnmUniq do.
 */
#include "xrayc/fnm_lib.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "xrayc/env_lib.h"
#include "xrayc/str_lib.h"

namespace xrayc {

namespace {

// Levels of logical-name expansion before a translation gives up with the text it has.
constexpr int kMaxExpansions = 16;
// Most names one bracketed range of a list may produce.
constexpr int kMaxRange = 9999;

// The seed of unique names, the module's one state and no record: an atomic that threads making
// names at once advance lock-free.
std::atomic<long> lUniqSeed{0};

constexpr size_t npos = std::string::npos;

// Where each part lies in a name: [begin, end), empty when absent.
struct Parts {
    size_t b[7] = {};
    size_t e[7] = {};
    // s must be the same string that was split, still unchanged, because only offsets are kept.
    std::string text(const std::string& s, Part p) const {
        return p == NONE ? std::string() : s.substr(b[p], e[p] - b[p]);
    }
    bool has(Part p) const { return p != NONE && e[p] > b[p]; }
};

// An empty or backward range is dropped and the part stays absent, which lets splitName pass
// computed bounds without testing them first.
void setPart(Parts* pp, Part p, size_t b, size_t e) {
    if (e > b) {
        pp->b[p] = b;
        pp->e[p] = e;
    }
}

// Delimiters stay with their part, so joining the parts in order needs no punctuation.
// "D:[A.][B]C.D;2" gives drive "D:", root "[A.]", directory "[B]", name "C", extension ".D" and
// version ";2".
Parts splitName(const std::string& s) {
    Parts pp;
    const size_t dc = s.rfind("::");
    const size_t nodeEnd = dc == npos ? 0 : dc + 2;
    setPart(&pp, NODE, 0, nodeEnd);
    const size_t colon = s.rfind(':');
    // In "A::x" the last colon is the second of the node mark, so this range comes out empty and
    // no drive is set.
    if (colon != npos) setPart(&pp, DRIVE, nodeEnd, colon + 1);
    const size_t after = std::max(nodeEnd, colon == npos ? size_t(0) : colon + 1);

    // A bracket or a semicolon anywhere selects the bracketed form below; without one the name is
    // a slash path, which has no root or version.
    if (s.find_first_of("[];") == npos) {
        const size_t sep = s.find_last_of("/\\");
        size_t nameBeg = after;
        if (sep != npos && sep >= after) {
            setPart(&pp, DIR, after, sep + 1);
            nameBeg = sep + 1;
        }
        size_t dot = s.rfind('.');
        // A dot before the last separator belongs to a directory: "a.b/c" has no extension, while
        // ".tmp" is all extension and has no name.
        if (dot == npos || dot < nameBeg) dot = s.size();
        setPart(&pp, NAME, nameBeg, dot);
        setPart(&pp, EXTENSION, dot, s.size());
        return pp;
    }

    // node::device:[root.][dir]name.ext;version
    size_t dirBeg = after;
    size_t nameBeg = after;
    const size_t rootMark = s.find(".]");
    if (rootMark != npos) {
        setPart(&pp, ROOT, after, rootMark + 2);
        dirBeg = std::max(after, rootMark + 2);
        nameBeg = dirBeg;
    }
    const size_t br = s.rfind(']');
    if (br != npos) {
        setPart(&pp, DIR, dirBeg, br + 1);
        nameBeg = std::max(nameBeg, br + 1);
    }
    size_t semi = s.rfind(';');
    if (semi == npos || semi < nameBeg) semi = s.size();
    // The search starts left of the semicolon so that a dot inside the version is not taken; the
    // test for 0 keeps the unsigned subtraction from wrapping.
    size_t dot = s.rfind('.', semi == 0 ? 0 : semi - 1);
    if (dot == npos || dot < nameBeg || dot >= semi) dot = semi;
    setPart(&pp, NAME, nameBeg, dot);
    setPart(&pp, EXTENSION, dot, semi);
    setPart(&pp, VERSION, semi, s.size());
    return pp;
}

bool isWild(const std::string& s) {
    return s.find_first_of("?*") != npos;
}

std::string firstToken(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == npos) return std::string();
    const size_t e = s.find(' ', b);
    return s.substr(b, e == npos ? npos : e - b);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), npos, tail) == 0;
}

std::string trimBlanks(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == npos) return std::string();
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

// Returns the length of the part, 0 when it is absent or iPart is out of range; s may be null.
int fnmGetPart(const std::string& sName, Part iPart, std::string* s) {
    if (iPart < NONE || iPart > ROOT) iPart = NONE;
    const Parts pp = splitName(sName);
    const std::string t = pp.has(iPart) ? pp.text(sName, iPart) : std::string();
    if (s) *s = t;
    return static_cast<int>(t.size());
}

// The mask's text does not matter, only which parts it has without wildcards: those are kept from
// the base, or with bInvert the others. With mask "B.C", "D:[X]C.D;2" gives "C.D", and inverted
// "D:[X];2".
std::string& fnmMask(const std::string& sBase, const std::string& sDefault, std::string* masked,
                     bool bInvert) {
    const Parts base = splitName(sBase);
    const Parts mask = splitName(sDefault);
    std::string out;
    for (Part p : {NODE, DRIVE, DIR, NAME, EXTENSION, VERSION}) {
        const bool maskHas = mask.has(p) && !isWild(mask.text(sDefault, p));
        if (maskHas == bInvert) continue;
        if (base.has(p)) out += base.text(sBase, p);
        // The root has no place of its own in a mask; it is kept or dropped together with the
        // drive.
        if (p == DRIVE && base.has(ROOT)) out += base.text(sBase, ROOT);
    }
    *masked = std::move(out);
    return *masked;
}

// Parts of the base win and the default fills the gaps, except with wildcard parts. A default root
// is not used when the base names its own drive, since it belongs to the default's device: "X:C"
// over "D:[R.][S]E.F" gives "X:[S]C.F".
std::string& fnmMerge(const std::string& sBase, const std::string& sDefault, std::string* merged) {
    const Parts base = splitName(sBase);
    const Parts dflt = splitName(sDefault);
    std::string out;
    for (Part p : {NODE, DRIVE, ROOT, DIR, NAME, EXTENSION, VERSION}) {
        if (base.has(p)) {
            out += base.text(sBase, p);
        } else if (dflt.has(p) && !(p == ROOT && base.has(DRIVE))) {
            const std::string t = dflt.text(sDefault, p);
            if (!isWild(t)) out += t;
        }
    }
    *merged = std::move(out);
    return *merged;
}

std::string& fnmTrim(const std::string& sName, std::string* trimmed, int iLen) {
    const size_t len = static_cast<size_t>(std::max(iLen, 0));
    std::string t = sName;
    // Each round drops more, and the loop stops as soon as the name fits: for length 6,
    // "D:/src/main.c" becomes "/src/main.c", then "main.c". If even the bare name is too long, its
    // tail is cut off.
    for (const char* mask : {"A/B.C", "B.C", "B"}) {
        if (t.size() <= len) break;
        fnmMask(t, mask, &t);
    }
    *trimmed = t.substr(0, len);
    return *trimmed;
}

std::string fnmTrim(const std::string& sName, int iLen) {
    std::string t;
    return fnmTrim(sName, &t, iLen);
}

// Only the first blank-delimited word of each argument counts, so padded fields are accepted.
// Delimiters are added where missing: D, X, C, D and version 2 give "D:[X]C.D;2" with bVMS and
// "D:X/C.D;2" without.
std::string& fnmBuildName(std::string* sBuilt, const std::string& sDev, const std::string& sDir,
                          const std::string& sNam, const std::string& sExt, bool bVMS,
                          const std::string& sNod, const std::string& sVer) {
    std::string out;
    const std::string nod = firstToken(sNod);
    if (!nod.empty()) out += endsWith(nod, "::") ? nod : nod + "::";
    const std::string dev = firstToken(sDev);
    if (!dev.empty()) out += endsWith(dev, ":") ? dev : dev + ":";
    const std::string dir = firstToken(sDir);
    if (!dir.empty()) {
        if (bVMS) {
            if (dir.front() != '[') out += '[';
            out += dir;
            if (dir.back() != ']') out += ']';
        } else {
            out += dir;
            if (dir.back() != '/' && dir.back() != '\\') out += '/';
        }
    }
    out += firstToken(sNam);
    const std::string ext = firstToken(sExt);
    if (!ext.empty()) {
        if (!endsWith(out, ".") && ext.front() != '.') out += '.';
        out += ext;
    }
    const std::string ver = firstToken(sVer);
    if (!ver.empty()) {
        if (!endsWith(out, ";") && ver.front() != ';') out += ';';
        out += ver;
    }
    *sBuilt = std::move(out);
    return *sBuilt;
}

std::string& fnmUniq(const std::string& sName, std::string* uniq) {
    long seed = lUniqSeed.load();
    long next;
    // A failed exchange reloads seed, so next is worked out afresh and two threads do not leave
    // with the same number. The first call starts from the clock.
    do {
        next = seed == 0 ? static_cast<long>(std::time(nullptr)) : seed + 1;
    } while (!lUniqSeed.compare_exchange_weak(seed, next));
    std::string digits = std::to_string(next);
    if (digits.size() > 8) digits.erase(0, digits.size() - 8);
    std::string t;
    fnmMask(sName, "A", &t);
    t += digits;
    // The digits extend the name alone; the rest comes back from sName, and ".tmp" serves only
    // where there is no extension. With digits 34567890, "/d/list.txt" becomes
    // "/d/list34567890.txt" and "list" becomes "list34567890.tmp".
    fnmMerge(t, sName, &t);
    fnmMerge(t, ".tmp", &t);
    *uniq = std::move(t);
    return *uniq;
}

// Returns the number of names, or -maxnames when a further name did not fit; a list that fills the
// limit exactly still returns a positive count.
int fnmBreakList(const std::string& sList, std::vector<std::string>* vNames, int maxnames) {
    vNames->clear();
    bool truncated = false;
    auto add = [&](const std::string& name) {
        const std::string t = trimBlanks(name);
        if (static_cast<int>(vNames->size()) >= maxnames) {
            truncated = true;
            return false;
        }
        std::string done = t;
        // Each name inherits missing parts from the one before it: "D:/x/a.c,b" gives "D:/x/a.c"
        // and "D:/x/b.c".
        if (!vNames->empty()) fnmMerge(t, vNames->back(), &done);
        vNames->push_back(std::move(done));
        return true;
    };
    size_t i = 0;
    while (!truncated) {
        i = sList.find_first_not_of(',', i);
        if (i == npos) break;
        size_t j = sList.find(',', i);
        if (j == npos) j = sList.size();
        const std::string item = sList.substr(i, j - i);
        i = j;
        if (trimBlanks(item).empty()) continue;  // a blank item names no file
        std::string name;
        const bool range = strFirstInRange(item, &name);
        if (!add(name)) break;
        // The merge works on a copy inside add, so name keeps the unmerged text that
        // strNextInRange advances. A refused name sets truncated, which ends the outer loop too.
        while (range && strNextInRange(&name, kMaxRange))
            if (!add(name)) break;
    }
    const int n = static_cast<int>(vNames->size());
    return truncated ? -maxnames : n;
}

// sNames must have room for maxnames strings; those past the last name are emptied.
int fnmBreakList(const std::string& sList, std::string* sNames, int maxnames) {
    std::vector<std::string> v;
    const int rc = fnmBreakList(sList, &v, maxnames);
    for (int k = 0; k < maxnames; ++k)
        sNames[k] = k < static_cast<int>(v.size()) ? v[k] : std::string();
    return rc;
}

// Expands one level: the whole name is looked up first, then its drive without and with the colon.
// If nothing is defined, the name is returned as it is.
std::string& fnmExpandDevice(const std::string& sName, std::string* expanded) {
    std::string value;
    if (envGetAsChar(sName, &value, false) == 0) {
        *expanded = std::move(value);
        return *expanded;
    }
    std::string drive;
    if (fnmGetPart(sName, DRIVE, &drive) > 0) {
        const std::string bare = drive.substr(0, drive.size() - 1);
        if (envGetAsChar(bare, &value, false) == 0 || envGetAsChar(drive, &value, false) == 0) {
            std::string rest;
            // This mask has no drive, so the old drive and root fall away and the value supplies
            // them. With SRC defined as "D:/src/", "SRC:a.c" becomes "D:/src/a.c"; the final slash
            // makes src a directory and not a name.
            fnmMask(sName, "A::[B]C.D;E", &rest);
            fnmMerge(rest, value, expanded);
            return *expanded;
        }
    }
    if (expanded != &sName) *expanded = sName;
    return *expanded;
}

// A base that is itself a defined name yields its value directly, without the default or further
// expansion. Otherwise, with SRC as "/src/", base "a" and default "SRC:.c" give "/src/a.c".
std::string& fnmTranslate(const std::string& sBase, const std::string& sDflt,
                          std::string* translated) {
    std::string value;
    if (envGetAsChar(sBase, &value, false) == 0) {
        *translated = std::move(value);
        return *translated;
    }
    auto expand = [](std::string s) {
        // Stops when a pass changes nothing; the limit ends definitions that refer to each other
        // in a circle.
        for (int k = 0; k < kMaxExpansions; ++k) {
            std::string t;
            fnmExpandDevice(s, &t);
            if (t == s) break;
            s.swap(t);
        }
        return s;
    };
    const std::string base = expand(sBase);
    const std::string dflt = expand(sDflt);
    return fnmMerge(base, dflt, translated);
}

// Returns the length of the translated drive, colon included. A name without a drive returns 0 and
// leaves *device untouched.
int fnmTransDevice(const std::string& sName, std::string* device) {
    std::string drive;
    if (fnmGetPart(sName, DRIVE, &drive) == 0) return 0;
    std::string value;
    envGetAsChar(drive, &value, true);
    return fnmGetPart(value, DRIVE, device);
}

std::string& fnmGetUserHomePath(std::string* s) {
    return usrGetUserHomePath(s);
}

}  // namespace xrayc
