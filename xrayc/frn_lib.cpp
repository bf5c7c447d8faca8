// Frame names. The module's state is one record, s_frn (FrnState): how names are cut, written by
// the frnSet* functions and frnGetLogicals.
#include "xrayc/frn_lib.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace xrayc {

namespace {

// Builds, splits and steps the file names of a frame series in three forms: a fixed run and number
// form, a free form with the same extension, and a short form that carries the frame number in its
// extension. frnBuildName and frnBreakName go between a name and its parts, and frnNextName finds
// out which form a name has and rewrites only its number. The widths and bases in s_frn shape the
// short form alone, so they must be set before such names are handled; until then the defaults
// hold. A series that ends is reported as a nonzero status made by the FrnErr classes.
const std::string Facility = "FRA";
constexpr int FacilityNumber = 1103;
constexpr int DbgLevel = 5;

// The failures of the series are returned as status codes, never thrown.
class FrnErr : public XCErr {
  public:
    // The facility number sits above the low 16 bits of the status, so error 13 becomes 1103 *
    // 65536 + 13 = 72286221, the value callers see from frnNextName.
    FrnErr(int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, Facility, line, DbgLevel);
    }
};
class FrnErrNoNext : public FrnErr {
  public:
    explicit FrnErrNoNext(int line) : FrnErr(13, line, "No next frame name in series") {}
};
class FrnErrNoPrev : public FrnErr {
  public:
    explicit FrnErrNoPrev(int line) : FrnErr(14, line, "No previous frame name in series") {}
};

// How frame names are cut into name, run and number: written by frnSetNamePar,
// frnSetNameStrict and frnGetLogicals.
struct FrnState {
    // With the defaults an older name has 8 characters, 7 of job and 1 of run in base 36, and an
    // extension of 3 decimal digits. frnSetNamePar keeps fraRunchars below fraNamechars and both
    // bases at 10 or 36, so change the fields through it.
    int fraNamechars = 8;
    int fraRunchars = 1;
    int fraRunbase = 36;
    int fraNumchars = 3;
    int fraNumbase = 10;
    bool fraStrict = false;  // strict base-10 increments (KUVO$STRICTB10, frnSetNameStrict)
};

FrnState s_frn;

// The error object lives only long enough to yield its status; line is the caller's, so the record
// points at the place where the series ended.
int noneStatus(bool bPrev, int line) {
    return bPrev ? FrnErrNoPrev(line).get() : FrnErrNoNext(line).get();
}

// The cast is needed because isdigit is undefined for a negative char, which a byte above 127 can
// be.
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::string part(const std::string& name, Part p) {
    std::string s;
    fnmGetPart(name, p, &s);
    return s;
}

// The directory of a built name always starts at the root.
std::string rootedDir(const std::string& xstal) {
    // A directory that already starts with either slash is kept, otherwise one is put in front:
    // "demo/x" becomes "/demo/x" and an empty one becomes "/".
    if (!xstal.empty() && (xstal[0] == '/' || xstal[0] == '\\')) return xstal;
    return "/" + xstal;
}

// True for an empty string as well, so callers make sure of the length themselves.
bool allDigits(const std::string& s) {
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// Set and frame number may come with their separators, which are stripped before zero padding:
// "_1" gives "_01" and ".012" gives "_0012". A part that is too long or not numeric turns into the
// placeholder "_rr" or "_nnnn" instead of being cut, while an empty one is padded to zeros.
std::string currentName(const std::string& job, std::string set, std::string frameno) {
    std::string name = job;
    if (!set.empty() && set.front() == '_') set.erase(0, 1);
    if (!set.empty() && set.back() == '_') set.pop_back();
    if (set.size() < 2) set.insert(0, 2 - set.size(), '0');
    name += (set.size() == 2 && allDigits(set)) ? "_" + set : std::string("_rr");

    if (!frameno.empty() && (frameno.front() == '_' || frameno.front() == '.')) frameno.erase(0, 1);
    if (!frameno.empty() && frameno.back() == '.') frameno.pop_back();
    if (frameno.size() < 4) frameno.insert(0, 4 - frameno.size(), '0');
    name += (frameno.size() == 4 && allDigits(frameno)) ? "_" + frameno : std::string("_nnnn");
    return name;
}

std::string olderName(std::string job, const std::string& set) {
    if (!job.empty()) {
        // Only the characters after the last path separator count towards the name length, so a
        // job that carries a directory keeps it whole. With 8 and 1 as widths, "lysozyme12" is cut
        // to "lysozym" to leave room for the run.
        const size_t sep = job.find_last_of("\\/]:");
        const size_t start = sep == std::string::npos ? 0 : sep + 1;
        const size_t keep = static_cast<size_t>(std::max(s_frn.fraNamechars - s_frn.fraRunchars, 0));
        if (job.size() - start > keep) job.resize(start + keep);
    }
    if (!set.empty() && s_frn.fraRunchars > 0) {
        int run = 0;
        strToIChecked(set, &run, s_frn.fraRunbase);
        std::string s;
        // A run that cannot be written in fraRunchars characters is replaced by "0".
        if (strFromI(run, &s, s_frn.fraRunchars, s_frn.fraRunbase, '0', false) != 0) s = "0";
        job += s;
    }
    return job;
}

std::string olderExtension(const std::string& frameno) {
    std::string ext = ".";
    std::string tok[1];
    if (strParse(frameno, " .", tok, 1) < 1) tok[0].clear();
    std::string& t = tok[0];
    int left = s_frn.fraNumchars;
    // A decimal number of full width may start with a letter in place of its first digit. The
    // letter is kept in upper case and only the rest is converted, so "a01" at width 3 gives
    // ".A01".
    if (static_cast<int>(t.size()) == s_frn.fraNumchars && s_frn.fraNumbase == 10 && !t.empty() &&
        std::isalpha(static_cast<unsigned char>(t[0]))) {
        ext += static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
        t.erase(0, 1);
        --left;
    }
    // A width of zero or less, or an empty number, leaves the extension as a bare dot.
    if (left > 0 && !t.empty()) {
        int num = 0;
        strToIChecked(t, &num, s_frn.fraNumbase);
        std::string s;
        if (strFromI(num, &s, left, s_frn.fraNumbase, '0', false) != 0) s.assign(left, '0');
        ext += s;
    }
    return ext;
}

// Lets callers pass null for parts they do not want.
void setOut(std::string* p, const std::string& v) {
    if (p) *p = v;
}

// Runs of decimal digits of s: start and length of the last two (-1 when absent).
void lastDigitRuns(const std::string& s, long* prevStart, long* prevLen, long* lastStart,
                   long* lastLen) {
    *prevStart = *lastStart = -1;
    *prevLen = *lastLen = 0;
    // Each new run pushes the former last one into the prev pair, so one pass is enough. For
    // "ab12_c034" the result is start 2, length 2 and start 6, length 3.
    for (size_t i = 0; i < s.size();) {
        if (!isDigit(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && isDigit(s[j])) ++j;
        *prevStart = *lastStart;
        *prevLen = *lastLen;
        *lastStart = static_cast<long>(i);
        *lastLen = static_cast<long>(j - i);
        i = j;
    }
}

}  // namespace

void frnGetLogicals() {
    int v = 0;
    // Each setting replaces the present value only when envGetAsInt returns 0, so settings that
    // are absent keep what was set before.
    if (envGetAsInt("KUVO$STRICTB10", &v, false) == 0) s_frn.fraStrict = v != 0;
    int namechars = s_frn.fraNamechars, runchars = s_frn.fraRunchars, runbase = s_frn.fraRunbase;
    int numchars = s_frn.fraNumchars, numbase = s_frn.fraNumbase;
    if (envGetAsInt("KUVO$NAMECHARS", &v, false) == 0) namechars = v;
    if (envGetAsInt("KUVO$RUNCHARS", &v, false) == 0) runchars = v;
    if (envGetAsInt("KUVO$RUNBASE", &v, false) == 0) runbase = v;
    if (envGetAsInt("KUVO$NUMCHARS", &v, false) == 0) numchars = v;
    if (envGetAsInt("KUVO$NUMBASE", &v, false) == 0) numbase = v;
    // Going through the setter applies the same limits to values from the environment as to those
    // from code.
    frnSetNamePar(namechars, runchars, runbase, numchars, numbase);
}

void frnGetNamePar(int* namechars, int* runchars, int* runbase, int* numchars, int* numbase) {
    if (namechars) *namechars = s_frn.fraNamechars;
    if (runchars) *runchars = s_frn.fraRunchars;
    if (runbase) *runbase = s_frn.fraRunbase;
    if (numchars) *numchars = s_frn.fraNumchars;
    if (numbase) *numbase = s_frn.fraNumbase;
}

void frnSetNamePar(int namechars, int runchars, int runbase, int numchars, int numbase) {
    s_frn.fraNamechars = std::max(namechars, 2);
    // At least one character is left for the job: with namechars 8, a runchars of 12 becomes 7.
    // The raw namechars is used here, so 1 or less gives no run characters at all.
    s_frn.fraRunchars = std::max(0, std::min(runchars, namechars - 1));
    // Bases other than 10 and 36 are not kept: 16 becomes 10 and 40 becomes 36.
    s_frn.fraRunbase = runbase > 35 ? 36 : 10;
    s_frn.fraNumchars = numchars;
    s_frn.fraNumbase = numbase > 35 ? 36 : 10;
}

void frnSetNameStrict(bool bStrict) {
    s_frn.fraStrict = bStrict;
}
bool frnGetNameStrict() {
    return s_frn.fraStrict;
}

int frnStrInc(std::string* s, int iBase, bool bInc) {
    return strInc(s, iBase, !s_frn.fraStrict, bInc);
}

bool frnHasQFRMExtension(const std::string& name) {
    return strCompare(part(name, EXTENSION), ".qfrm", true, INT_MAX) == 0;
}

bool frnIsQFRM(const std::string& name) {
    const std::string ext = part(name, EXTENSION);
    if (ext.empty() || strCompare(ext, ".qfrm", true, INT_MAX) != 0) return false;
    const std::string base = name.substr(0, name.size() - ext.size());
    // The shortest base that can match is the seven characters of "01_0001"; the check also keeps
    // the substr below from starting before the string.
    if (base.size() <= 6) return false;
    const std::string tail = base.substr(base.size() - 7);
    return isDigit(tail[0]) && isDigit(tail[1]) && tail[2] == '_' && allDigits(tail.substr(3));
}

std::string frnBuildName(const std::string& root, const std::string& xstal, const std::string& job,
                         const std::string& set, const std::string& pre, const std::string& frameno,
                         const std::string& post, bool qfrm) {
    const std::string dir = rootedDir(xstal);
    std::string namepart, ext;
    if (!qfrm) {
        namepart = olderName(job, set);
        ext = olderExtension(frameno);
    } else if (!pre.empty()) {
        namepart = job + set + pre + frameno + post;
        ext = ".qfrm";
    } else {
        namepart = currentName(job, set, frameno);
        ext = ".qfrm";
    }
    std::string built;
    fnmBuildName(&built, root, dir, namepart, ext, false, "", "");
    return built;
}

// The inverse of frnBuildName, with null allowed for unwanted parts. *root and *xstal are written
// before name is read again, so name must not be the same string as either.
void frnBreakName(const std::string& name, std::string* root, std::string* xstal, std::string* job,
                  std::string* set, std::string* pre, std::string* frameno, std::string* post) {
    std::string r = part(name, DRIVE);
    if (!r.empty() && r.back() == ':') r.pop_back();
    std::string d = part(name, DIR);
    if (!d.empty() && (d.front() == '[' || d.front() == '/' || d.front() == '\\')) d.erase(0, 1);
    if (!d.empty() && (d.back() == ']' || d.back() == '/' || d.back() == '\\')) d.pop_back();
    setOut(root, r);
    setOut(xstal, d);

    std::string nm = part(name, NAME);
    std::string j, s, p, f, po;
    if (frnIsQFRM(name)) {
        j = nm;
        // For "job_01_0001" the frame is taken off first, then its underscore, then the run "01"
        // and its underscore, which leaves "job".
        f = j.substr(j.size() - 4);
        j.resize(j.size() - 4);
        if (!j.empty() && j.back() == '_') j.pop_back();
        const size_t n = std::min<size_t>(2, j.size());
        s = j.substr(j.size() - n);
        j.resize(j.size() - n);
        if (!j.empty() && j.back() == '_') j.pop_back();
    } else if (frnHasQFRMExtension(name)) {
        long ps, pl, ls, ll;
        lastDigitRuns(nm, &ps, &pl, &ls, &ll);
        if (ls < 0) {
            j = nm;
        } else {
            // The last digit run is the frame and the one before it the set: "ab12_c034x" splits
            // into job "ab", set "12", pre "_c", frame "034" and post "x". With a single run, set
            // and pre stay empty.
            f = nm.substr(ls, ll);
            po = nm.substr(ls + ll);
            if (ps >= 0) {
                s = nm.substr(ps, pl);
                p = nm.substr(ps + pl, ls - ps - pl);
                j = nm.substr(0, ps);
            } else {
                j = nm.substr(0, ls);
            }
        }
    } else {
        // The run is split off only when at least one character remains for the job; a shorter
        // name is all job.
        if (s_frn.fraRunchars > 0 && s_frn.fraRunchars < static_cast<int>(nm.size())) {
            s = nm.substr(nm.size() - s_frn.fraRunchars);
            j = nm.substr(0, nm.size() - s_frn.fraRunchars);
        } else {
            j = nm;
        }
        f = part(name, EXTENSION);
        if (!f.empty() && f.front() == '.') f.erase(0, 1);
    }
    setOut(job, j);
    setOut(set, s);
    setOut(pre, p);
    setOut(frameno, f);
    setOut(post, po);
}

int frnNextName(const std::string& name, std::string* next, bool bPrev) {
    std::string dummy;
    // next may be null when only the status matters. It may also be the same string as name, since
    // every result is built in a temporary before it is assigned.
    if (!next) next = &dummy;
    *next = name;

    const size_t hash = name.rfind('#');
    // A '#' with nothing after it is no index reference, and the name is treated as an ordinary
    // file name.
    if (hash != std::string::npos && hash + 1 < name.size()) {
        const int base = (hash > 0 && name[hash - 1] == '#') ? 36 : 10;
        int k = 0;
        // An entry number that is not a number in its base has no neighbours.
        if (strToIChecked(name.substr(hash + 1), &k, base) != 0) return noneStatus(bPrev, __LINE__);
        // Entry 0 has no previous and INT_MAX no next, which also keeps the step from overflowing.
        // In that case k stays as it is and is still written to *next beside the status.
        const bool none = bPrev ? k <= 0 : k == INT_MAX;
        if (!none) k += bPrev ? -1 : 1;
        char num[16];
        std::snprintf(num, sizeof num, "%05d", k);
        *next = name.substr(0, name.find('#') + 1) + num;
        return none ? noneStatus(bPrev, __LINE__) : 0;
    }

    const std::string ext = part(name, EXTENSION);
    if (ext.empty()) return noneStatus(bPrev, __LINE__);
    const std::string ver = part(name, VERSION);
    // Offset just past the name part, counted from the end so that directories do not matter; the
    // replacements below are placed relative to it.
    const size_t nameEnd = name.size() - ext.size() - ver.size();

    std::string out = name;
    if (frnIsQFRM(name)) {
        std::string digits = name.substr(nameEnd - 4, 4);
        // On failure only the copy has been touched, so *next still holds the name as given.
        if (strInc(&digits, 10, false, !bPrev)) return noneStatus(bPrev, __LINE__);
        out.replace(nameEnd - 4, 4, digits);
    } else if (frnHasQFRMExtension(name)) {
        const std::string nm = part(name, NAME);
        long ps, pl, ls, ll;
        lastDigitRuns(nm, &ps, &pl, &ls, &ll);
        if (ls < 0) return noneStatus(bPrev, __LINE__);
        std::string digits = nm.substr(ls, ll);
        if (strInc(&digits, 10, false, !bPrev)) return noneStatus(bPrev, __LINE__);
        // Turns the offset within the name part into one within the whole string. For
        // "/d/ab12_c034x.qfrm" nameEnd is 13, so the digits start at 13 - 10 + 6 = 9.
        out.replace(nameEnd - nm.size() + ls, ll, digits);
    } else {
        std::string e = ext;
        // Only this form follows fraNumbase and the strict setting; the two above always step in
        // base 10 with the strict flag value.
        if (frnStrInc(&e, s_frn.fraNumbase, !bPrev)) return noneStatus(bPrev, __LINE__);
        out.replace(nameEnd, ext.size(), e);
    }
    *next = out;
    return 0;
}

}  // namespace xrayc
