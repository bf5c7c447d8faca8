#include "reflections/rf_lib.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "crystal/symm_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "RF";
constexpr int FacilityNumber = 2003;
constexpr int DbgLevel = 10;

std::string g(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

std::string d(int v) {
    return std::to_string(v);
}

class RfErr : public xrayc::XCErr {
  public:
    RfErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class RfErrBadReadItem : public RfErr {
  public:
    RfErrBadReadItem(int line, int lineno, int item, const std::string& file)
        : RfErr(1, line,
                "Bad item in reflection-file read; line#,item#,file= " + d(lineno) + "," + d(item) +
                    "," + file) {}
};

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

class RfErrBadPkSum : public RfErr {
  public:
    RfErrBadPkSum(int line, int lineno, int value, const std::string& file)
        : RfErr(5, line,
                "Peak sum exceeds output format; line#,value,file= " + d(lineno) + "," + d(value) +
                    "," + file) {}
};

class RfErrBadBgSum : public RfErr {
  public:
    RfErrBadBgSum(int line, int lineno, int value, const std::string& file)
        : RfErr(6, line,
                "Bg sum exceeds output format; line#,value,file= " + d(lineno) + "," + d(value) +
                    "," + file) {}
};

class RfErrTooLargeIOrSigma : public RfErr {
  public:
    RfErrTooLargeIOrSigma(int line, int lineno, double i, double sigma, const std::string& file)
        : RfErr(7, line,
                "I or sigma(I) exceeds output format; line#,I,sigma(I),file= " + d(lineno) + "," +
                    g(i) + "," + g(sigma) + "," + file) {}
};

class RfErrBadBinaryWrite : public RfErr {
  public:
    RfErrBadBinaryWrite(int line, int lineno, const std::string& file)
        : RfErr(8, line,
                "Error writing binary reflection file; line#,file= " + d(lineno) + "," + file) {}
};

class RfErrBadASCIIWrite : public RfErr {
  public:
    RfErrBadASCIIWrite(int line, int lineno, const std::string& file)
        : RfErr(9, line, "Error writing reflection file; line#,file= " + d(lineno) + "," + file) {}
};

class RfErrTooLargeI : public RfErr {
  public:
    RfErrTooLargeI(int line, int lineno, double i, const std::string& file)
        : RfErr(10, line,
                "I exceeds output format; line#,I,file= " + d(lineno) + "," + g(i) + "," + file) {}
};

class RfErrComponentNum : public RfErr {
  public:
    RfErrComponentNum(int line, int lineno, const std::string& file)
        : RfErr(10, line, "Component number too large; line#,file= " + d(lineno) + " " + file) {}
};

class RfErrTooLargeSigma : public RfErr {
  public:
    RfErrTooLargeSigma(int line, int lineno, double sigma, const std::string& file)
        : RfErr(11, line,
                "Sigma(I) exceeds output format; line#,sigma(I),file= " + d(lineno) + "," +
                    g(sigma) + "," + file) {}
};

class RfErrNoOutputXML : public RfErr {
  public:
    explicit RfErrNoOutputXML(int line)
        : RfErr(12, line, "Output of .y XML file is not supported") {}
};

class RfErrBadAlloc : public RfErr {
  public:
    RfErrBadAlloc(int line, const std::string& file)
        : RfErr(18, line, "Can't allocate memory for opening reflection file: " + file) {}
};

// A value that would not read back from its columns or field.
class RfErrItemTooWide : public RfErr {
  public:
    RfErrItemTooWide(int line, int lineno, int item, int value, const std::string& file)
        : RfErrItemTooWide(line, lineno, item, d(value), file) {}
    RfErrItemTooWide(int line, int lineno, int item, double value, const std::string& file)
        : RfErrItemTooWide(line, lineno, item, g(value), file) {}

  private:
    RfErrItemTooWide(int line, int lineno, int item, const std::string& value,
                     const std::string& file)
        : RfErr(19, line,
                "Item exceeds output format; line#,item#,value,file= " + d(lineno) + "," + d(item) +
                    "," + value + "," + file) {}
};

// A form without the m, n, p columns would turn a satellite into a main reflection.
class RfErrSatelliteForm : public RfErr {
  public:
    RfErrSatelliteForm(int line, int lineno, const HKLs& hkl, const std::string& form,
                       const std::string& file)
        : RfErr(23, line,
                "Satellite reflection can't be written to a file without satellite indices; "
                "line#,hklmnp,form,file= " +
                    d(lineno) + "," + d(hkl.h()) + " " + d(hkl.k()) + " " + d(hkl.l()) + " " +
                    d(hkl.m()) + " " + d(hkl.n()) + " " + d(hkl.p()) + "," + form + "," + file) {}
};

// Equivalents whose indices do not pack would share keys with other reflections.
class RfErrKeyRange : public RfErr {
  public:
    RfErrKeyRange(int line, int lineno, const std::string& file)
        : RfErr(20, line,
                "Indices of equivalents exceed the range of symmetry keys; line#,file= " +
                    d(lineno) + " " + file) {}
};

// A fixed file of the matching could not be opened, read or written.
class RfErrMatchFile : public RfErr {
  public:
    RfErrMatchFile(int line, const std::string& what, const std::string& file)
        : RfErr(22, line, "Can't " + what + " file for matching: " + file) {}
};

// An output the sort could not make once its work is done, refused before it.
class RfErrOutputOpen : public RfErr {
  public:
    RfErrOutputOpen(int line, const std::string& file, int rc)
        : RfErr(24, line,
                "Can't open output file " + file + ": " + std::system_category().message(rc)) {}
};

// Merging into one of the inputs would overwrite records not yet read.
class RfErrMergeOntoInput : public RfErr {
  public:
    RfErrMergeOntoInput(int line, const std::string& file)
        : RfErr(21, line, "Merge output is also one of its input files: " + file) {}
};

}  // namespace

void RfReflection::clear() {
    iHKLs = HKLs(0, 0, 0, 0, 0, 0);
    fI = 0.0f;
    fSigma = 0.0f;
    iBatNo = 0;
    std::fill(cosI, cosI + 3, 0.0f);
    std::fill(cosD, cosD + 3, 0.0f);
    status.clear();
    std::fill(xyzObs, xyzObs + 3, 0.0f);
    std::fill(xyzPred, xyzPred + 3, 0.0f);
    fCorLPAF = 0.0f;
    fCorrel = 0.0f;
    fAccumTime = 0.0f;
    fSwing = 0.0f;
    fRot = 0.0f;
    iAxis = 0;
    iSTL = 0;
    iPkSum = 0;
    iBgSum = 0;
    fRotRel = 0.0f;
    iCryst = 0;
    fPkFrac = 0.0f;
    iKey = 0;
    iMult = 0;
    fCorLorentz = 0.0f;
    fXYGeo = CoordXYGeo();
    fChi = 0.0f;
    fOtherAngle = 0.0f;
    iComponentNum = 0;
    std::fill(fHKL, fHKL + 3, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Spots, groups, handles

RfMulti::RfMulti(const RfReflection* rf, int n, const bool* exclude) {
    m_ncomponents = std::clamp(n, 0, RF_MAXSPOTCOMP);
    for (int i = 0; i < m_ncomponents; ++i) {
        m_rf[i] = rf[i];
        m_exclude[i] = exclude != nullptr && exclude[i];
    }
}

void RfMulti::copy(const RfMulti& s) {
    if (this == &s) return;
    m_ncomponents = std::clamp(s.m_ncomponents, 0, RF_MAXSPOTCOMP);
    for (int i = 0; i < m_ncomponents; ++i) {
        m_rf[i] = s.m_rf[i];
        m_exclude[i] = s.m_exclude[i];
    }
}

void RfMulti::clear() {
    m_ncomponents = 0;
    std::fill(m_exclude, m_exclude + RF_MAXSPOTCOMP, false);
}

bool RfMulti::bExclude() const {
    const int n = std::clamp(m_ncomponents, 0, RF_MAXSPOTCOMP);
    for (int i = 0; i < n; ++i)
        if (!m_exclude[i]) return false;
    return true;
}

RfGroup::RfGroup(const RfMulti* rf, int n) {
    m_neq = std::clamp(n, 0, RF_MAXGROUPSLOTS);
    for (int i = 0; i < m_neq; ++i) m_rf[i] = rf[i];
}

void RfGroup::copy(const RfGroup& g) {
    if (this == &g) return;
    m_neq = std::clamp(g.m_neq, 0, RF_MAXGROUPSLOTS);
    for (int i = 0; i < m_neq; ++i) m_rf[i] = g.m_rf[i];
}

namespace {

// Stream buffer of a reflection file: whole records move per system call.
constexpr size_t kStreamBuffer = 1 << 16;

}  // namespace

RfFile::RfFile(xrayc::XCFile* fp, RfFileType type) : m_fp(fp), m_type(type), m_own(fp) {
    m_name = fp->getFilename();
    setBuffer();
}

RfFile::RfFile(std::unique_ptr<xrayc::XCTempFile> temp, RfFileType type)
    : m_fp(&temp->file()), m_type(type), m_temp(std::move(temp)) {
    m_name = m_temp->target();
    setBuffer();
}

// The stream goes before its buffer: m_own and m_temp are declared after m_buf.
RfFile::~RfFile() = default;

void RfFile::setBuffer() {
    std::FILE* f = m_fp->getFp();
    if (f == nullptr) return;
    m_buf.reset(new char[kStreamBuffer]);
    if (std::setvbuf(f, m_buf.get(), _IOFBF, kStreamBuffer) != 0) m_buf.reset();
}

void RfFile::pushback(const RfMulti& rf) {
    m_pushback.copy(rf);
    m_bIsPushedBack = true;
}

void RfFile::pop(RfMulti* rf) {
    if (rf != &m_pushback) rf->copy(m_pushback);
    m_bIsPushedBack = false;
}

const unsigned char* RfFile::nextRecord(int size, int* rc) {
    constexpr int kRecords = 575;  // a block of about 64 KB
    if (m_blockLen - m_blockPos < size) {
        if (!m_block) m_block.reset(new unsigned char[static_cast<size_t>(size) * kRecords]);
        const int left = m_blockLen - m_blockPos;
        std::memmove(m_block.get(), m_block.get() + m_blockPos, static_cast<size_t>(left));
        m_blockPos = 0;
        m_blockLen = left;
        std::FILE* f = m_fp->getFp();
        if (f == nullptr) {
            *rc = EBADF;
            return nullptr;
        }
        errno = 0;
        const size_t got =
            fread_unlocked(m_block.get() + left, 1, static_cast<size_t>(size * kRecords - left), f);
        if (std::ferror(f)) {
            *rc = errno != 0 ? errno : EIO;
            return nullptr;
        }
        m_blockLen += static_cast<int>(got);
        if (m_blockLen == 0) {
            *rc = -1;
            return nullptr;
        }
        if (m_blockLen < size) {
            m_blockPos = m_blockLen;  // the cut record is gone
            *rc = 1;
            return nullptr;
        }
    }
    const unsigned char* b = m_block.get() + m_blockPos;
    m_blockPos += size;
    *rc = 0;
    return b;
}

int RfFile::rewind() {
    m_blockLen = m_blockPos = 0;
    m_bIsPushedBack = false;
    m_bEnded = false;
    m_lineno = 0;
    m_nrefls = 0;
    // a whole kept pass is replayed from its start; one cut short is kept afresh
    if (m_keeping == Keeping::Filling) m_kept.clear();
    m_keptNext = 0;
    return m_fp->seek(0, xrayc::XCFile::beg);
}

namespace {

// Kept passes stop being kept beyond this many bytes: the file is then converted every pass.
constexpr size_t kKeptBytes = size_t{64} << 20;

// The members a text record line sets, from a kept read into rf: every member from iHKLs
// through iComponentNum, and fHKL, which the short form clears; the working values stay.
void copyRead(const RfReflection& from, RfReflection* to) {
    to->iHKLs = from.iHKLs;
    to->fI = from.fI;
    to->fSigma = from.fSigma;
    to->iBatNo = from.iBatNo;
    std::copy(from.cosI, from.cosI + 3, to->cosI);
    std::copy(from.cosD, from.cosD + 3, to->cosD);
    to->status = from.status;
    std::copy(from.xyzObs, from.xyzObs + 3, to->xyzObs);
    std::copy(from.xyzPred, from.xyzPred + 3, to->xyzPred);
    to->fCorLPAF = from.fCorLPAF;
    to->fCorrel = from.fCorrel;
    to->fAccumTime = from.fAccumTime;
    to->fSwing = from.fSwing;
    to->fRot = from.fRot;
    to->iAxis = from.iAxis;
    to->iSTL = from.iSTL;
    to->iPkSum = from.iPkSum;
    to->iBgSum = from.iBgSum;
    to->fRotRel = from.fRotRel;
    to->iCryst = from.iCryst;
    to->fPkFrac = from.fPkFrac;
    to->iKey = from.iKey;
    to->iMult = from.iMult;
    to->fCorLorentz = from.fCorLorentz;
    to->fXYGeo = from.fXYGeo;
    to->fChi = from.fChi;
    to->fOtherAngle = from.fOtherAngle;
    to->iComponentNum = from.iComponentNum;
}

}  // namespace

void RfFile::keepRecords() {
    if (m_temp != nullptr || m_type == RF_BINARY || m_type == RF_WEXO_XML) return;
    // A file that may hold more records than are kept is read as it is: keeping its first
    // records only to drop them would cost more than it saves. Every record line has at least
    // the columns of its form's shortest generation.
    struct stat st;
    std::FILE* f = m_fp->getFp();
    if (f == nullptr || fstat(fileno(f), &st) != 0 || st.st_size < 0) return;
    const size_t shortest = m_type == RF_HKL_SHORT ? 28 : 213;
    const size_t most = static_cast<size_t>(st.st_size) / shortest + 2;
    if (most > kKeptBytes / sizeof(Kept)) return;
    m_keeping = Keeping::Filling;
    m_kept.clear();
    m_keptNext = 0;
    // room made once: growing step by step would copy the records and fault in fresh pages
    m_kept.reserve(most);
}

void RfFile::dropKept() {
    m_keeping = Keeping::None;
    std::vector<Kept>().swap(m_kept);
}

void RfFile::keep(const RfReflection& rf, int rc, bool wrote) {
    if ((rc != 0 && rc != -1) || (m_kept.size() + 1) * sizeof(Kept) > kKeptBytes) {
        dropKept();
        return;
    }
    m_kept.push_back({rf, rc, m_lineno, m_nrefls, m_nItems, m_bEnded, wrote});
    if (rc == -1) {
        // the pass is whole; reads before the next rewind meet its end
        m_keeping = Keeping::Full;
        m_keptNext = m_kept.size();
    }
}

bool RfFile::replayKept(RfReflection* rf, int* rc) {
    if (m_keeping != Keeping::Full) return false;
    if (m_keptNext >= m_kept.size()) {  // at the end: nothing read, nothing set
        *rc = -1;
        return true;
    }
    const Kept& k = m_kept[m_keptNext++];
    if (k.wrote) {
        copyRead(k.rf, rf);
        if (m_type == RF_HKL_SHORT) std::fill(rf->fHKL, rf->fHKL + 3, 0.0f);
    }
    m_lineno = k.lineno;
    m_nrefls = k.nrefls;
    m_nItems = k.nItems;
    m_bEnded = k.ended;
    *rc = k.rc;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

namespace {

struct ExtForm {
    const char* ext;
    RfFileType type;
};
const ExtForm kExtForms[] = {{".HKL", RF_HKL_SHORT},
                             {"._RB", RF_BINARY},
                             {".MUB", RF_BINARY},
                             {".RAM", RF_MODULATED},
                             {".Y  ", RF_WEXO_XML}};

constexpr int kLineRoom = 360;  // a text line read: at most 359 characters

RfFileType formOf(const std::string& name) {
    std::string ext;
    xrayc::fnmMask(name, ".A", &ext);
    if (ext.size() < 4) ext.resize(4, ' ');
    for (const ExtForm& f : kExtForms)
        if (xrayc::strCompare(ext.substr(0, 4), f.ext, true) == 0) return f.type;
    return RF_HKL_LONG;
}

// Whether an existing file of this name is something other than a regular file (a device or a
// pipe), which must be written in place, never replaced.
bool isSpecialFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

RfFile* rfOpen(const std::string& sBase, const std::string& sDflt, const std::string& sMode,
               int* ier, bool bForceShortHKL) {
    std::string name;
    xrayc::fnmTranslate(sBase, sDflt, &name);
    const std::string shown = xrayc::fnmTrim(name, 60);
    const RfFileType form = formOf(name);
    std::string mode = sMode;
    if (form == RF_WEXO_XML) {
        // "r" followed by nothing but blanks
        for (size_t i = 0; i < mode.size(); ++i)
            if (i == 0 ? (mode[0] != 'r' && mode[0] != 'R') : mode[i] != ' ')
                throw RfErrNoOutputXML(__LINE__);
    }
    if (form == RF_BINARY && !mode.empty()) mode.insert(1, "b");

    RfFile* fp = nullptr;
    try {
        const bool whole = !mode.empty() && mode[0] == 'w' && mode.find('+') == std::string::npos &&
                           !isSpecialFile(name);
        if (whole) {
            auto temp = std::make_unique<xrayc::XCTempFile>();
            if (temp->open(sBase, sDflt, form == RF_BINARY) != 0) {
                *ier = -1;
                return nullptr;
            }
            fp = new RfFile(std::move(temp), form);
        } else {
            auto file = std::make_unique<xrayc::XCFile>(sBase, sDflt, mode);
            if (file->getFp() == nullptr) {
                *ier = -1;
                return nullptr;
            }
            fp = new RfFile(file.get(), form);
            file.release();
        }
    } catch (const std::bad_alloc&) {
        delete fp;
        throw RfErrBadAlloc(__LINE__, shown);
    }

    if (form == RF_HKL_SHORT) {
        // Short only when read and the first line that is not a comment has the length of a
        // short line, or when written and asked for.
        fp->m_type = RF_HKL_LONG;
        if (mode.find_first_of("rR") != std::string::npos) {
            char line[kLineRoom];
            int n = 0;
            int rc;
            // a comment longer than the buffer is still only a comment here
            do rc = fp->m_fp->getlineDi(line, kLineRoom, &n);
            while ((rc == 0 || rc == EOVERFLOW) && line[0] == '!');
            if (rc == 0 && n >= 28 && n <= 99) fp->m_type = RF_HKL_SHORT;
            fp->m_fp->seek(0, xrayc::XCFile::beg);
        } else if (bForceShortHKL) {
            fp->m_type = RF_HKL_SHORT;
        }
    }
    *ier = 0;
    return fp;
}

int rfClose(RfFile* fp) {
    if (fp == nullptr) return 0;
    int rc;
    if (fp->m_temp)
        rc = fp->m_temp->commit();
    else
        rc = fp->m_fp->close();
    delete fp;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Formatting

namespace {

// v as printf's "%.<prec>f" writes it (the exact binary value, ties to even) for prec 0..6;
// returns the end of the text. A float's text, sign and point included, is under 64 characters.
char* fixedText(char* p, float v, int prec) {
    return xrayc::strFixedTo(p, p + 64, v, prec);
}

// Appends text of length n right-justified in width columns (wider text grows the line).
inline void putJust(char*& p, const char* text, int n, int width) {
    for (int i = n; i < width; ++i) *p++ = ' ';
    std::memcpy(p, text, static_cast<size_t>(n));
    p += n;
}

// "%<width>.<prec>f"; false, with nothing appended, when the value is not finite or needs more
// columns (the reader would take the rest as the next item).
inline bool putF(char*& p, float v, int width, int prec) {
    if (!std::isfinite(v)) return false;
    char t[72];
    const int n = static_cast<int>(fixedText(t, v, prec) - t);
    if (n > width) return false;
    putJust(p, t, n, width);
    return true;
}

// A direction cosine as "%8.5f"; false unless it fits and its text lies within -1..1, the range
// the reader accepts.
inline bool putCosine(char*& p, float v) {
    if (!std::isfinite(v)) return false;
    char t[72];
    char* const e = fixedText(t, v, 5);
    const char* a = t[0] == '-' ? t + 1 : t;
    if (a[0] != '0' && std::string_view(a, static_cast<size_t>(e - a)) != "1.00000") return false;
    putJust(p, t, static_cast<int>(e - t), 8);
    return true;
}

// "%<width>d"; false, with nothing appended, when the value needs more columns.
inline bool putI(char*& p, int v, int width) {
    char t[16];
    const int n = static_cast<int>(std::to_chars(t, t + sizeof t, v).ptr - t);
    if (n > width) return false;
    putJust(p, t, n, width);
    return true;
}

// The 16 columns of I and sigma; false when they do not fit.
bool putISigma(char*& p, float fi, float fs) {
    if (!std::isfinite(fi) || !std::isfinite(fs)) return false;
    const double a = std::fabs(fi), b = std::fabs(fs);
    const double hi = std::max(a, b), lo = std::min(a, b);
    char* const start = p;
    if (hi >= 999000.0 || lo < 0.1) {
        static std::string s;  // keeps its room between records
        if (fi >= 0) *p++ = ' ';
        if (xrayc::strFromF(fi, &s, fi >= 0 ? 7 : 8, true, true, 1e-30) != 0) return false;
        std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = ' ';
        if (xrayc::strFromF(fs, &s, 7, true, true, 1e-30) != 0) return false;
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    } else if (hi < 10.0) {
        putF(p, fi, 8, 5);
        putF(p, fs, 8, 4);
    } else if (hi < 1000.0) {
        putF(p, fi, 8, 3);
        putF(p, fs, 8, 3);
    } else if (hi < 100000.0) {
        putF(p, fi, 8, 1);
        putF(p, fs, 8, 1);
    } else {
        putF(p, fi, 7, 0);
        *p++ = '.';
        putF(p, fs, 7, 0);
        *p++ = '.';
    }
    return p - start == 16;
}

// The component number after the sign rule.
int signedComponent(int n, int iComponentSign) {
    const int a = n == INT_MIN ? INT_MAX : std::abs(n);
    return iComponentSign > 0 ? a : iComponentSign < 0 ? -a : n;
}

// The line being built; wide reals (printf lets them grow) stay far inside it.
char g_line[4096];

// The name of a form in messages.
const char* formName(RfFileType t) {
    switch (t) {
        case RF_HKL_SHORT:
            return "short text";
        case RF_BINARY:
            return "binary";
        case RF_MODULATED:
            return "modulated text";
        default:
            return "long text";
    }
}

void refuseSatellite(const RfFile* fp, const RfReflection& rf, int lineno) {
    if (fp->m_type != RF_MODULATED && rf.iHKLs.bIsSatellite())
        throw RfErrSatelliteForm(__LINE__, lineno, rf.iHKLs, formName(fp->m_type), fp->name());
}

void writeText(RfFile* fp, const RfReflection& rf, int iComponentSign) {
    const int lineno = fp->m_lineno + 1;
    refuseSatellite(fp, rf, lineno);
    const bool mod = fp->m_type == RF_MODULATED;
    const int shift = mod ? 3 : 0;  // item numbers move with the satellite indices
    char* p = g_line;
    auto refuse = [&](int item, int value) {
        throw RfErrItemTooWide(__LINE__, lineno, item, value, fp->name());
    };
    // item numbered as in the long form
    auto real = [&](int item, float v, int width, int prec) {
        if (!putF(p, v, width, prec))
            throw RfErrItemTooWide(__LINE__, lineno, item + shift, static_cast<double>(v),
                                   fp->name());
    };
    const int nidx = mod ? 6 : 3;
    for (int i = 0; i < nidx; ++i)
        if (!putI(p, rf.iHKLs.m_indices[i], 4)) refuse(i + 1, rf.iHKLs.m_indices[i]);
    if (!putISigma(p, rf.fI, rf.fSigma))
        throw RfErrTooLargeIOrSigma(__LINE__, lineno, rf.fI, rf.fSigma, fp->name());
    if (!putI(p, rf.iBatNo, 4)) refuse(6 + shift, rf.iBatNo);
    for (int i = 0; i < 3; ++i) {
        const float c[2] = {rf.cosI[i], rf.cosD[i]};
        for (int j = 0; j < 2; ++j)
            if (!putCosine(p, c[j]))
                throw RfErrItemTooWide(__LINE__, lineno, 7 + 2 * i + j + shift,
                                       static_cast<double>(c[j]), fp->name());
    }
    if (fp->m_type != RF_HKL_SHORT) {
        if (rf.iPkSum < -99999999 || rf.iPkSum > 999999999)
            throw RfErrBadPkSum(__LINE__, lineno, rf.iPkSum, fp->name());
        if (rf.iBgSum < -999999 || rf.iBgSum > 9999999)
            throw RfErrBadBgSum(__LINE__, lineno, rf.iBgSum, fp->name());
        static const char hex[] = "0123456789abcdef";
        const int code = rf.status.bitmask() & 0xff;
        *p++ = ' ';
        *p++ = code < 16 ? ' ' : hex[code >> 4];
        *p++ = hex[code & 15];
        real(14, rf.xyzObs[0], 7, 2);
        real(15, rf.xyzObs[1], 7, 2);
        real(16, rf.xyzObs[2], 8, 2);
        real(17, rf.xyzPred[0], 7, 2);
        real(18, rf.xyzPred[1], 7, 2);
        real(19, rf.xyzPred[2], 8, 2);
        real(20, rf.fCorLPAF, 6, 3);
        real(21, rf.fCorrel, 5, 2);
        real(22, rf.fAccumTime, 7, 2);
        real(23, rf.fSwing, 7, 2);
        real(24, rf.fRot, 7, 2);
        if (!putI(p, rf.iAxis, 2)) refuse(25 + shift, rf.iAxis);
        if (!putI(p, rf.iSTL, 5)) refuse(26 + shift, rf.iSTL);
        putI(p, rf.iPkSum, 9);
        putI(p, rf.iBgSum, 7);
        real(29, rf.fRotRel, 7, 2);
        if (!putI(p, rf.iCryst, 4)) refuse(30 + shift, rf.iCryst);
        real(31, rf.fPkFrac, 6, 3);
        putI(p, rf.iKey, 11);
        if (!putI(p, rf.iMult, 3)) refuse(33 + shift, rf.iMult);
        real(34, rf.fCorLorentz, 6, 3);
        real(35, rf.fXYGeo.m_x, 8, 2);
        real(36, rf.fXYGeo.m_y, 8, 2);
        real(37, rf.fChi, 8, 3);
        real(38, rf.fOtherAngle, 8, 3);
        const int comp = signedComponent(rf.iComponentNum, iComponentSign);
        if (!putI(p, comp, 4)) refuse(39 + shift, comp);
    }
    *p++ = '\n';
    const size_t len = static_cast<size_t>(p - g_line);
    std::FILE* f = fp->m_fp->getFp();
    if (f == nullptr || fwrite_unlocked(g_line, 1, len, f) != len)
        throw RfErrBadASCIIWrite(__LINE__, lineno, fp->name());
}

// ---------------------------------------------------------------------------------------------
// Binary records: 114 bytes, little-endian

constexpr int kBinRec = 114;
unsigned char g_rec[kBinRec];

inline void put16(unsigned char* b, int off, int v) {
    const auto u = static_cast<uint16_t>(v);
    b[off] = static_cast<unsigned char>(u);
    b[off + 1] = static_cast<unsigned char>(u >> 8);
}
inline void put32(unsigned char* b, int off, int v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(u >> (8 * i));
}
inline int get16(const unsigned char* b, int off) {
    return static_cast<int16_t>(static_cast<uint16_t>(b[off] | b[off + 1] << 8));
}
inline int get32(const unsigned char* b, int off) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// v × scale rounded half away from zero; false when that leaves lo..hi (NaN included).
inline bool scaled(double v, double scale, double lo, double hi, int* out) {
    const double x = v * scale;
    const double r = x < 0 ? std::ceil(x - 0.5) : std::floor(x + 0.5);
    if (!(r >= lo && r <= hi)) return false;
    *out = static_cast<int>(r);
    return true;
}

constexpr double kI32Lo = INT32_MIN, kI32Hi = INT32_MAX;
constexpr double kI16Lo = INT16_MIN, kI16Hi = INT16_MAX;
constexpr double kLimitI = 2147483.647;  // I and sigma times 1000 in 32 bits

void writeBinary(RfFile* fp, const RfReflection& rf, int iComponentSign) {
    const int lineno = fp->m_lineno + 1;
    unsigned char* b = g_rec;
    auto refuse = [&](int item, int value) {
        throw RfErrItemTooWide(__LINE__, lineno, item, value, fp->name());
    };
    // 16-bit integers, each with the item number of the long text form
    auto i16 = [&](int off, int v, int item) {
        if (v < INT16_MIN || v > INT16_MAX) refuse(item, v);
        put16(b, off, v);
    };
    auto f32r = [&](int off, float v, double scale, double lo, double hi, int item) {
        int out;
        if (!scaled(v, scale, lo, hi, &out))
            throw RfErrItemTooWide(__LINE__, lineno, item, static_cast<double>(v), fp->name());
        put32(b, off, out);
    };
    auto f32 = [&](int off, float v, double scale, int item) {
        f32r(off, v, scale, kI32Lo, kI32Hi, item);
    };
    refuseSatellite(fp, rf, lineno);
    put16(b, 0, 0);
    for (int i = 0; i < 3; ++i) i16(2 + 2 * i, rf.iHKLs.m_indices[i], i + 1);
    for (int i = 0; i < 3; ++i) {
        // the reader takes cosines within -1..1 only
        f32r(24 + 4 * i, rf.cosI[i], 100000.0, -100000.0, 100000.0, 7 + 2 * i);
        f32r(36 + 4 * i, rf.cosD[i], 100000.0, -100000.0, 100000.0, 8 + 2 * i);
        f32(48 + 4 * i, rf.xyzObs[i], 1000.0, 14 + i);
        f32(60 + 4 * i, rf.xyzPred[i], 1000.0, 17 + i);
    }
    const double fi = rf.fI, fs = rf.fSigma;
    if (!(fi <= kLimitI && fi >= -kLimitI)) throw RfErrTooLargeI(__LINE__, lineno, fi, fp->name());
    if (!(fs <= kLimitI && fs >= -kLimitI))
        throw RfErrTooLargeSigma(__LINE__, lineno, fs, fp->name());
    f32(16, rf.fI, 1000.0, 4);
    f32(20, rf.fSigma, 1000.0, 5);
    i16(8, rf.iBatNo, 6);
    put16(b, 10, rf.status.bitmask());
    if (rf.iAxis < 0 || rf.iAxis > 255) refuse(25, rf.iAxis);
    if (rf.iComponentNum == 0 || rf.iComponentNum == 1) {
        put16(b, 12, rf.iAxis);
    } else {
        // the high byte holds the component number + 64
        const int n = signedComponent(rf.iComponentNum, iComponentSign);
        if (n < -63 || n > 63) refuse(39, n);
        put16(b, 12, rf.iAxis + 256 * n + 0x4000);
    }
    i16(14, rf.iSTL, 26);
    f32(72, rf.fCorLPAF, 10000.0, 20);
    f32(76, rf.fCorrel, 1000.0, 21);
    f32(80, rf.fAccumTime, 1000.0, 22);
    f32(84, rf.fSwing, 1000.0, 23);
    f32(88, rf.fRot, 1000.0, 24);
    put32(b, 92, rf.iPkSum);
    put32(b, 96, rf.iBgSum);
    f32(100, rf.fRotRel, 1000.0, 29);
    i16(104, rf.iCryst, 30);
    int frac;
    if (!scaled(rf.fPkFrac, 1000.0, kI16Lo, kI16Hi, &frac))
        refuse(31, std::isnan(rf.fPkFrac) ? 0 : rf.fPkFrac < 0 ? INT16_MIN : INT16_MAX);
    put16(b, 106, frac);
    put32(b, 108, rf.iKey);
    i16(112, rf.iMult, 33);
    std::FILE* f = fp->m_fp->getFp();
    if (f == nullptr || fwrite_unlocked(b, 1, kBinRec, f) != kBinRec)
        throw RfErrBadBinaryWrite(__LINE__, lineno, fp->name());
}

}  // namespace

void rfWrite(RfFile* fp, const RfReflection& rf, int iComponentSign) {
    switch (fp->m_type) {
        case RF_WEXO_XML:
            throw RfErrNoOutputXML(__LINE__);
        case RF_BINARY:
            writeBinary(fp, rf, iComponentSign);
            break;
        default:
            writeText(fp, rf, iComponentSign);
    }
    ++fp->m_lineno;
    ++fp->m_nrefls;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Column widths of the modulated layout; the long and short layouts drop the first three.
constexpr int kModWidths[] = {4, 4, 4, 4, 4, 4, 8, 8, 4, 8, 8, 8, 8, 8,  8, 3, 7, 7, 8, 7, 7,
                              8, 6, 5, 7, 7, 7, 2, 5, 9, 7, 7, 4, 6, 11, 3, 6, 8, 8, 8, 8};

// Column boundaries: a blank goes in after each, so that fields filling their columns part.
std::vector<int> makeBoundaries(size_t first) {
    std::vector<int> l;
    int col = 0;
    for (size_t i = first; i < std::size(kModWidths); ++i) l.push_back(col += kModWidths[i]);
    return l;
}

const std::vector<int>& boundaries(bool mod) {
    static const std::vector<int> textList = makeBoundaries(3);
    static const std::vector<int> modList = makeBoundaries(0);
    return mod ? modList : textList;
}

// The next whole line of the file, its line feed and a carriage return before it removed, in a
// buffer kept for the life of the process; *len its characters. 0, -1 at the end of the file,
// or the system error number.
int readWholeLine(std::FILE* f, char** line, size_t* len) {
    static struct Held {
        char* p = nullptr;
        size_t room = 0;
        ~Held() { std::free(p); }
    } held;
    errno = 0;
    ssize_t n = getline(&held.p, &held.room, f);
    if (n < 0) return std::ferror(f) ? (errno != 0 ? errno : EIO) : -1;
    if (n > 0 && held.p[n - 1] == '\n') --n;
    if (n > 0 && held.p[n - 1] == '\r') --n;
    held.p[n] = '\0';
    *line = held.p;
    *len = static_cast<size_t>(n);
    return 0;
}

// The next line of the file into out (at most kLineRoom - 1 characters, a blank put in after
// each boundary so that fields filling their columns part, the rest of a longer line dropped);
// *length receives the characters of the file stored, *last the column of the last character
// of the whole line that is not blank (0 for a blank line). 0, -1 at the end of the file, or
// the system error number. *bad: the position of a NUL byte in the line, or -1.
int readTextLine(std::FILE* f, const std::vector<int>& bounds, char* out, int* length, int* last,
                 int* bad) {
    char* in;
    size_t len0;
    if (const int rc = readWholeLine(f, &in, &len0); rc != 0) return rc;
    *bad = xrayc::strFindNul(in, len0);
    const auto n = static_cast<ssize_t>(len0);
    ssize_t end = n;
    while (end > 0 && xrayc::strIsBlank(in[end - 1])) --end;
    *last = static_cast<int>(std::min<ssize_t>(end, INT_MAX));
    const int room = kLineRoom - 1;
    int len = 0, taken = 0;
    for (size_t k = 0; len < room && taken < n; ++k) {
        // the characters up to the next boundary, then its blank
        const int upto = k < bounds.size() ? bounds[k] : INT_MAX;
        const int m = static_cast<int>(std::min<ssize_t>({upto - taken, n - taken, room - len}));
        std::memcpy(out + len, in + taken, static_cast<size_t>(m));
        len += m;
        taken += m;
        if (taken == upto && len < room) out[len++] = ' ';
    }
    out[len] = '\0';
    *length = taken;
    return 0;
}

// A direction cosine is a real within -1..1; the status field holds status bits in
// hexadecimal, never a negative number.
enum ItemKind : char { kInt, kReal, kCosine, kStatus };
struct Item {
    ItemKind kind;
    int width;
    void* dst;
};

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// An unsigned real in [q, end) read as the C library reads it; the end of what was read, or
// null when nothing converts.
const char* scanReal(const char* q, const char* end, float* v) {
    if (q < end && *q != '-' && *q != '+') {
        // Plain decimals whose digits make at most 2^24: both operands of the division are
        // exact floats, so its one rounding gives the correctly rounded value. (Past nine
        // digits m is not used, so it may wrap.)
        const char* r = q;
        uint32_t m = 0;
        while (r < end && isDigit(*r)) m = m * 10 + static_cast<uint32_t>(*r++ - '0');
        ptrdiff_t digits = r - q, frac = 0;
        if (r < end && *r == '.') {
            const char* f = ++r;
            while (r < end && isDigit(*r)) m = m * 10 + static_cast<uint32_t>(*r++ - '0');
            frac = r - f;
            digits += frac;
        }
        const bool exponent = r < end && (*r == 'e' || *r == 'E');
        if (digits > 0 && digits <= 9 && m <= (1u << 24) && !exponent) {
            *v = static_cast<float>(m) / kPow10f[frac];
            return r;
        }
    }
    float f = 0.0f;
    auto res = std::from_chars(q, end, f, std::chars_format::general);
    if (res.ptr == q || *q == '-' || *q == '+') return nullptr;
    if (res.ec == std::errc::result_out_of_range) {
        char t[64];
        const size_t len = std::min(static_cast<size_t>(res.ptr - q), sizeof t - 1);
        std::memcpy(t, q, len);
        t[len] = '\0';
        f = std::strtof(t, nullptr);
    }
    *v = f;
    return res.ptr;
}

// Whether a converted item ends where its column does: at a blank (the one put in after each
// boundary) or at the end of the line, not inside text that goes on.
inline bool endsItem(const char* r, const char* stop) {
    return r == stop || xrayc::strIsBlank(*r);
}

// Converts the items in order the way the C library's formatted scan does on the line: blanks
// skipped before each item, then at most its width of characters. An item stops the scan,
// unconverted, when its text goes on past the number, when a real is not finite, or when a
// value lies outside its kind's range (32-bit integers, cosines, status bits). Returns the
// number of items converted, or -1 when the line ends before the first.
int scanItems(const char* s, const Item* items, int n) {
    const char* p = s;
    const char* const stop = s + std::strlen(s);
    for (int i = 0; i < n; ++i) {
        while (xrayc::strIsBlank(*p)) ++p;
        if (p == stop) return i == 0 ? -1 : i;
        const char* end = p + std::min<ptrdiff_t>(items[i].width, stop - p);
        const char* q = p;
        const bool neg = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        if (items[i].kind == kReal || items[i].kind == kCosine) {
            float v;
            const char* r = scanReal(q, end, &v);
            if (r == nullptr || !endsItem(r, stop) || !std::isfinite(v)) return i;
            if (items[i].kind == kCosine && !(v <= 1.0f)) return i;
            *static_cast<float*>(items[i].dst) = neg ? -v : v;
            p = r;
            continue;
        }
        long long v = 0;
        const char* first = q;
        if (items[i].kind == kInt) {
            for (; q < end && isDigit(*q); ++q)
                if (v < (1LL << 40)) v = v * 10 + (*q - '0');
        } else {
            if (q + 2 < end && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && hexDigit(q[2]) >= 0)
                first = q += 2;
            for (int dgt; q < end && (dgt = hexDigit(*q)) >= 0; ++q)
                if (v < (1LL << 40)) v = v * 16 + dgt;
        }
        if (q == first || !endsItem(q, stop)) return i;
        const long long sv = neg ? -v : v;
        const bool fits = items[i].kind == kInt ? sv >= INT_MIN && sv <= INT_MAX : sv >= 0;
        if (!fits) return i;
        *static_cast<int*>(items[i].dst) = static_cast<int>(sv);
        p = q;
    }
    return n;
}

char g_read[kLineRoom];

// The column where item k (1-based) of a layout ends: its boundary, or for the component
// number that closes the long and modulated lines 4 beyond the last boundary.
int itemEnd(const std::vector<int>& bounds, int k) {
    return k <= static_cast<int>(bounds.size()) ? bounds[static_cast<size_t>(k - 1)]
                                                : bounds.back() + 4;
}

// The item (1-based) whose columns hold column col (1-based); one past the last item of the
// layout for a column beyond them all.
int itemAtColumn(const std::vector<int>& bounds, int col) {
    const int n = static_cast<int>(bounds.size()) + 1;
    int item = 1;
    while (item <= n && itemEnd(bounds, item) < col) ++item;
    return item;
}

// A record line ends with the last of the need items of its file's generation; a line cut
// inside them, or going on after them, is refused naming the item where it leaves the layout.
void checkLineEnd(const RfFile* fp, const std::vector<int>& bounds, int need, int last) {
    const int end = itemEnd(bounds, need);
    if (last == end) return;
    const int item = last < end ? itemAtColumn(bounds, last) : need + 1;
    throw RfErrBadReadItem(__LINE__, fp->m_lineno, item, fp->name());
}

// *nItems: the items of the file's records, 0 before its first record fixes them.
int readShort(RfFile* fp, RfReflection* rf, const char* line, int last, int* nItems) {
    rf->clear();
    int* idx = rf->iHKLs.m_indices;
    const Item items[] = {
        {kInt, 4, &idx[0]},         {kInt, 4, &idx[1]},         {kInt, 4, &idx[2]},
        {kReal, 8, &rf->fI},        {kReal, 8, &rf->fSigma},    {kInt, 4, &rf->iBatNo},
        {kCosine, 8, &rf->cosI[0]}, {kCosine, 8, &rf->cosD[0]}, {kCosine, 8, &rf->cosI[1]},
        {kCosine, 8, &rf->cosD[1]}, {kCosine, 8, &rf->cosI[2]}, {kCosine, 8, &rf->cosD[2]}};
    const int n = scanItems(line, items, *nItems != 0 ? *nItems : 12);
    // "0 0 0" ends a short file
    if (n >= 3 && idx[0] == 0 && idx[1] == 0 && idx[2] == 0) return -1;
    ++fp->m_nrefls;
    // the first record tells the variant: with cosines, ending after the batch or after sigma;
    // a first record of none of them, even one without a single item, is refused
    if (*nItems == 0 && (n == 12 || n == 6 || n == 5)) *nItems = n;
    if (*nItems == 0 || n != *nItems)
        throw RfErrBadReadItem(__LINE__, fp->m_lineno, n + 1, fp->name());
    checkLineEnd(fp, boundaries(false), n, last);
    if (n == 5) rf->iBatNo = 1;
    rf->iAxis = 2;
    rf->xyzObs[0] = rf->xyzPred[0] = 256.0f;
    rf->xyzObs[1] = rf->xyzPred[1] = 256.0f;
    rf->xyzObs[2] = rf->xyzPred[2] = 0.0f;
    rf->fCorLorentz = 1.0f;
    rf->fCorLPAF = 1.0f;
    rf->fSwing = 1.0f;
    rf->iSTL = 0;
    // truncated toward zero, held to the int range
    const float t = std::trunc(rf->fI);
    rf->iPkSum = std::isnan(t)        ? 0
                 : t >= 2147483648.0f ? INT_MAX
                 : t < -2147483648.0f ? INT_MIN
                                      : static_cast<int>(t);
    rf->iCryst = 1;
    rf->fPkFrac = 1.0f;
    rf->iKey = -1;
    rf->iMult = 1;
    rf->iComponentNum = 1;
    return 0;
}

// Long and modulated lines: the items after the indices, in column order.
int fillLongItems(RfReflection* rf, int* status, Item* it) {
    Item* const start = it;
    *it++ = {kReal, 8, &rf->fI};
    *it++ = {kReal, 8, &rf->fSigma};
    *it++ = {kInt, 4, &rf->iBatNo};
    for (int i = 0; i < 3; ++i) {
        *it++ = {kCosine, 8, &rf->cosI[i]};
        *it++ = {kCosine, 8, &rf->cosD[i]};
    }
    *it++ = {kStatus, 3, status};
    *it++ = {kReal, 7, &rf->xyzObs[0]};
    *it++ = {kReal, 7, &rf->xyzObs[1]};
    *it++ = {kReal, 8, &rf->xyzObs[2]};
    *it++ = {kReal, 7, &rf->xyzPred[0]};
    *it++ = {kReal, 7, &rf->xyzPred[1]};
    *it++ = {kReal, 8, &rf->xyzPred[2]};
    *it++ = {kReal, 6, &rf->fCorLPAF};
    *it++ = {kReal, 5, &rf->fCorrel};
    *it++ = {kReal, 7, &rf->fAccumTime};
    *it++ = {kReal, 7, &rf->fSwing};
    *it++ = {kReal, 7, &rf->fRot};
    *it++ = {kInt, 2, &rf->iAxis};
    *it++ = {kInt, 5, &rf->iSTL};
    *it++ = {kInt, 9, &rf->iPkSum};
    *it++ = {kInt, 7, &rf->iBgSum};
    *it++ = {kReal, 7, &rf->fRotRel};
    *it++ = {kInt, 4, &rf->iCryst};
    *it++ = {kReal, 6, &rf->fPkFrac};
    *it++ = {kInt, 11, &rf->iKey};
    *it++ = {kInt, 3, &rf->iMult};
    *it++ = {kReal, 6, &rf->fCorLorentz};
    *it++ = {kReal, 8, &rf->fXYGeo.m_x};
    *it++ = {kReal, 8, &rf->fXYGeo.m_y};
    *it++ = {kReal, 8, &rf->fChi};
    *it++ = {kReal, 8, &rf->fOtherAngle};
    *it++ = {kInt, 4, &rf->iComponentNum};
    return static_cast<int>(it - start);
}

// length: the characters of the line stored; *nItems as for readShort.
int readLong(RfFile* fp, RfReflection* rf, const char* line, int length, int last, int* nItems) {
    ++fp->m_nrefls;
    const bool mod = fp->m_type == RF_MODULATED;
    int* idx = rf->iHKLs.m_indices;
    const int nidx = mod ? 6 : 3;
    Item items[42];
    for (int i = 0; i < nidx; ++i) items[i] = {kInt, 4, &idx[i]};
    int status = 0;
    const int total = nidx + fillLongItems(rf, &status, items + nidx);
    // older generations of the long form end after the multiplicity or the other angle; the
    // first record's length tells the file's
    if (*nItems == 0) *nItems = mod ? total : length >= 252 ? 39 : length >= 240 ? 38 : 33;
    const int need = *nItems;
    const int n = scanItems(line, items, need);
    if (n < need) throw RfErrBadReadItem(__LINE__, fp->m_lineno, n + 1, fp->name());
    checkLineEnd(fp, boundaries(mod), need, last);
    if (!mod) {
        idx[3] = idx[4] = idx[5] = 0;
        if (need < 39) rf->iComponentNum = 1;
        if (need < 38) {
            rf->fCorLorentz = 1.0f;
            rf->fXYGeo = CoordXYGeo(0.0f, 0.0f);
            rf->fChi = 1.0f;
            rf->fOtherAngle = 1.0f;
        }
    }
    rf->status.bitmask(status);
    return 0;
}

// The record from its 114 bytes; 0, or the item (numbered as in the long form) of a field
// outside its range: the 15-bit status code, the cosines within -1..1.
int decodeBinary(const unsigned char* b, RfReflection* rf) {
    if (get16(b, 10) < 0) return 13;
    for (int i = 0; i < 6; ++i) {
        const int c = get32(b, 24 + 4 * i);
        // incident cosines first, diffracted after; the long form alternates them
        if (c < -100000 || c > 100000) return i < 3 ? 7 + 2 * i : 8 + 2 * (i - 3);
    }
    int* idx = rf->iHKLs.m_indices;
    idx[0] = get16(b, 2);
    idx[1] = get16(b, 4);
    idx[2] = get16(b, 6);
    idx[3] = idx[4] = idx[5] = 0;
    rf->iBatNo = get16(b, 8);
    rf->status.bitmask(get16(b, 10) & 0x7fff);
    const int v = get16(b, 12);
    rf->iAxis = v & 0xff;
    const int c = v / 256;
    rf->iComponentNum = c != 0 ? c - 64 : 0;
    if (rf->iComponentNum == 0) rf->iComponentNum = 1;
    rf->iSTL = get16(b, 14);
    rf->fI = static_cast<float>(get32(b, 16) * 0.001);
    rf->fSigma = static_cast<float>(get32(b, 20) * 0.001);
    for (int i = 0; i < 3; ++i) {
        rf->cosI[i] = static_cast<float>(get32(b, 24 + 4 * i) * 0.00001);
        rf->cosD[i] = static_cast<float>(get32(b, 36 + 4 * i) * 0.00001);
        rf->xyzObs[i] = static_cast<float>(get32(b, 48 + 4 * i) * 0.001);
        rf->xyzPred[i] = static_cast<float>(get32(b, 60 + 4 * i) * 0.001);
    }
    rf->fCorLPAF = static_cast<float>(get32(b, 72) * 0.0001);
    rf->fCorrel = static_cast<float>(get32(b, 76) * 0.001);
    rf->fAccumTime = static_cast<float>(get32(b, 80) * 0.001);
    rf->fSwing = static_cast<float>(get32(b, 84) * 0.001);
    rf->fRot = static_cast<float>(get32(b, 88) * 0.001);
    rf->iPkSum = get32(b, 92);
    rf->iBgSum = get32(b, 96);
    rf->fRotRel = static_cast<float>(get32(b, 100) * 0.001);
    rf->iCryst = get16(b, 104);
    rf->fPkFrac = static_cast<float>(get16(b, 106) * 0.001);
    rf->iKey = get32(b, 108);
    rf->iMult = get16(b, 112);
    rf->fCorLorentz = 1.0f;
    rf->fXYGeo = CoordXYGeo(0.0f, 0.0f);
    rf->fChi = 0.0f;
    rf->fOtherAngle = 0.0f;
    return 0;
}

// Case-blind test of a line's start.
bool startsWith(const char* line, const char* tag) {
    return xrayc::strCompare(line, tag, true, static_cast<int>(std::strlen(tag))) == 0 &&
           std::strlen(line) >= std::strlen(tag);
}

// A frame name ..._RR_FFFF.qfrm gives the run RR and the frame FFFF, counted from 1.
void takeImageName(const std::string& image, RfReflection* rf) {
    std::string ext, name;
    xrayc::fnmMask(image, ".E", &ext);
    if (xrayc::strCompare(ext, ".qfrm", true) != 0) return;
    xrayc::fnmMask(image, "A", &name);
    const int len = static_cast<int>(name.size());
    int v;
    if (len > 3 && xrayc::strToI(name.substr(len - 4), &v, 10) == 0)
        rf->xyzObs[2] = static_cast<float>(v - 1);
    if (len > 6 && xrayc::strToI(name.substr(len - 7, 2), &v, 10) == 0) rf->iBatNo = v;
}

// The whole text of an attribute as a 32-bit integer, or a finite real.
bool wholeInt(const std::string& text, int* v) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (!xrayc::strTrimNumber(&b, &e)) return false;
    const auto res = std::from_chars(b, e, *v);
    return res.ec == std::errc() && res.ptr == e;
}

bool wholeReal(const std::string& text, float* v) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (!xrayc::strTrimNumber(&b, &e)) return false;
    const bool neg = *b == '-';
    if (neg) ++b;
    float f;
    if (scanReal(b, e, &f) != e || !std::isfinite(f)) return false;
    *v = neg ? -f : f;
    return true;
}

// Lines are read whole: an attribute beyond any fixed room is still seen.
int readXML(RfFile* fp, RfReflection* rf) {
    std::FILE* f = fp->m_fp->getFp();
    if (f == nullptr) return EBADF;
    rf->clear();
    char* line;
    size_t len;
    int rc;
    // a line holding a NUL byte is refused whole (item 0)
    const auto next = [&]() {
        if (const int r = readWholeLine(f, &line, &len); r != 0) return r;
        ++fp->m_lineno;
        if (xrayc::strFindNul(line, len) >= 0)
            throw RfErrBadReadItem(__LINE__, fp->m_lineno, 0, fp->name());
        return 0;
    };
    for (;;) {
        if ((rc = next()) != 0) return rc;
        if (startsWith(line, "<REFLECTION NR=")) break;
    }
    ++fp->m_nrefls;
    // an attribute that is there must hold a number; item as numbered in the long form
    auto take = [&](const char* attr, int item, auto* dst) {
        std::string text;
        if (!rfGetItemXML(line, attr, &text)) return;
        bool ok;
        if constexpr (std::is_same_v<decltype(dst), int*>)
            ok = wholeInt(text, dst);
        else
            ok = wholeReal(text, dst);
        if (!ok) throw RfErrBadReadItem(__LINE__, fp->m_lineno, item, fp->name());
    };
    for (;;) {
        if ((rc = next()) != 0) return rc;
        if (startsWith(line, "<INDEX ")) {
            int* idx = rf->iHKLs.m_indices;
            take("H", 1, &idx[0]);
            take("K", 2, &idx[1]);
            take("L", 3, &idx[2]);
        } else if (startsWith(line, "<IMAGE ")) {
            std::string image;
            if (rfGetItemXML(line, "NAME", &image)) takeImageName(image, rf);
        } else if (startsWith(line, "<CORRECTIONS ")) {
            take("LP", 20, &rf->fCorLPAF);
        } else if (startsWith(line, "<INTENSITY ")) {
            take("I", 4, &rf->fI);
            take("SIGMA", 5, &rf->fSigma);
        } else if (startsWith(line, "<IMPACT ")) {
            take("ROT", 24, &rf->fRot);
        }
        if (startsWith(line, "</REFLECTION")) return 0;
    }
}

}  // namespace

// A text file's next record; *wrote (when given) tells whether rf's members were set.
int RfFile::readText(RfReflection* rf, bool* wrote) {
    if (m_bEnded) return -1;
    const std::vector<int>& bounds = boundaries(m_type == RF_MODULATED);
    char* line = g_read;
    std::FILE* f = m_fp->getFp();
    if (f == nullptr) return EBADF;
    int length = 0, last = 0, bad = -1;
    for (;;) {
        const int rc = readTextLine(f, bounds, line, &length, &last, &bad);
        if (rc != 0) return rc;
        ++m_lineno;
        if (bad >= 0)
            throw RfErrBadReadItem(__LINE__, m_lineno, itemAtColumn(bounds, bad + 1), name());
        if (line[0] != '!') break;
    }
    if (wrote != nullptr) *wrote = true;
    if (m_type == RF_HKL_SHORT) {
        const int rc = readShort(this, rf, line, last, &m_nItems);
        m_bEnded = rc == -1;
        return rc;
    }
    return readLong(this, rf, line, length, last, &m_nItems);
}

int rfReadLine(RfFile* fp, RfReflection* rf) {
    switch (fp->m_type) {
        case RF_BINARY: {
            const unsigned char* b;
            for (;;) {
                int rc;
                b = fp->nextRecord(kBinRec, &rc);
                // a record cut short is damage, not data
                if (rc == 1) throw RfErrBadReadItem(__LINE__, fp->m_lineno + 1, 0, fp->name());
                if (b == nullptr) return rc;
                ++fp->m_lineno;
                if (get16(b, 0) == 0) break;  // else a comment record
            }
            ++fp->m_nrefls;
            if (const int item = decodeBinary(b, rf); item != 0)
                throw RfErrBadReadItem(__LINE__, fp->m_lineno, item, fp->name());
            return 0;
        }
        case RF_WEXO_XML:
            return readXML(fp, rf);
        default:
            break;
    }
    int rc = 0;
    if (fp->replayKept(rf, &rc)) return rc;
    if (fp->m_keeping != RfFile::Keeping::Filling) return fp->readText(rf, nullptr);
    bool wrote = false;
    try {
        rc = fp->readText(rf, &wrote);
    } catch (...) {
        fp->dropKept();
        throw;
    }
    fp->keep(*rf, rc, wrote);
    return rc;
}

bool rfGetItemXML(std::string s, std::string item, std::string* value) {
    const size_t at = s.find(item + "=\"");
    if (at == std::string::npos) return false;
    const size_t from = at + item.size() + 2;
    const size_t to = s.find('"', from);
    *value = s.substr(from, to == std::string::npos ? std::string::npos : to - from);
    return true;
}

bool rfGetItemXML(std::string s, std::string item, float* value) {
    std::string text;
    if (!rfGetItemXML(std::move(s), std::move(item), &text)) return false;
    std::istringstream in(text);
    float v = 0.0f;
    if (!(in >> v)) v = 0.0f;
    *value = v;
    return true;
}

bool rfGetItemXML(std::string s, std::string item, int* value) {
    std::string text;
    if (!rfGetItemXML(std::move(s), std::move(item), &text)) return false;
    int v = 0;
    if (xrayc::strToIChecked(text, &v, 10) != 0) v = 0;
    *value = v;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Spots and groups

int rfReadMulti(RfFile* fp, const RfMask& mask, int statmask, RfMulti* rf) {
    if (fp->m_bIsPushedBack) {
        fp->pop(rf);
        return 0;
    }
    static RfReflection extra;  // a record beyond the last slot, read only to be refused
    for (;;) {
        bool skip = false;
        int accepted = 0;
        int rc = 0;
        bool rejected = false;  // a spot of rejected records only: start again
        rf->m_ncomponents = 0;
        for (;;) {
            const int n = rf->m_ncomponents;
            const bool full = n >= RF_MAXSPOTCOMP;
            RfReflection* r = full ? &extra : &rf->m_rf[n];
            if (!full) rf->m_exclude[n] = false;
            if ((rc = rfReadLine(fp, r)) != 0) break;
            if (full) throw RfErrNumComponents(__LINE__, fp->m_lineno, fp->name());
            const int c = std::abs(r->iComponentNum);
            if (c <= 8 && mask.test(c)) skip = true;
            const bool closes = r->iComponentNum >= 0;
            if ((r->status.bitmask() & statmask) != 0) {
                if (!closes) continue;  // the slot is used again
                if (n == 0) {
                    rejected = true;
                    break;
                }
                // the last stored record closes the spot in its place
                ++accepted;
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
        if (rc != 0) return rc;
        if (!skip) return 0;
    }
}

int rfWriteMulti(RfFile* fp, const RfMulti& rf) {
    if (rf.m_ncomponents > RF_MAXSPOTCOMP)
        throw RfErrNumComponents(__LINE__, fp->m_lineno, fp->name());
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
    static SymmEquivalents eq;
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
        RfReflection& prime = spot.m_rf[spot.m_ncomponents - 1];
        if (prime.iKey == 0 || prime.iKey == -1) keyRecord(fp, &prime, groupOf);
        if (rf->m_neq == 0) {
            key = prime.iKey;
            rf->m_neq = 1;
            continue;
        }
        if (prime.iKey != key) {
            fp->pushback(spot);
            return 0;
        }
        if (rf->m_neq > RF_MAXGROUPSLOTS - 2) throw RfErrNumEq(__LINE__, fp->m_lineno, fp->name());
        ++rf->m_neq;
    }
}

// ---------------------------------------------------------------------------------------------
// External sort and merge

namespace {

constexpr int kSortRecord = static_cast<int>(sizeof(RfMulti));
constexpr int kMB = 1048576;
constexpr int kSortMinMB = 16;
constexpr int kSortMaxMB = 1024;

// What every file of one sort shares: the sample model (sort mode) and the output's form, in
// which intensity and frame position are compared.
struct SortRun {
    const SampCompound* s = nullptr;
    RfFileType form = RF_HKL_LONG;
};

const SortRun* runOf(const xrayc::SortFile& f) {
    return static_cast<const SortRun*>(f.m_puser);
}

// Intensity, frame position and component number as the output form stores them, so that the
// order of two spots is the same before and after they pass through a temporary file, and the
// output does not depend on how many spots one load held.
void asStored(RfReflection* r, RfFileType form) {
    if (form == RF_BINARY) {
        int v;
        if (scaled(r->fI, 1000.0, -kI32Hi, kI32Hi, &v)) r->fI = static_cast<float>(v * 0.001);
        if (scaled(r->xyzObs[2], 1000.0, kI32Lo, kI32Hi, &v))
            r->xyzObs[2] = static_cast<float>(v * 0.001);
        if (r->iComponentNum == 0) r->iComponentNum = 1;
        return;
    }
    char text[40];
    char* p = text;
    if (putISigma(p, r->fI, r->fSigma)) {
        *p = '\0';
        const Item items[] = {{kReal, 8, &r->fI}, {kReal, 8, &r->fSigma}};
        scanItems(text, items, 2);
    }
    if (form == RF_HKL_SHORT) {
        r->xyzObs[2] = 0.0f;
        r->iComponentNum = 1;
        return;
    }
    p = text;
    putF(p, r->xyzObs[2], 8, 2);
    *p = '\0';
    const Item z[] = {{kReal, 40, &r->xyzObs[2]}};
    scanItems(text, z, 1);
}

// Floats in a total order, NaN last, so that the sort's order stays consistent.
inline bool lessF(float x, float y) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
}

const RfReflection& primeOf(const RfMulti& m) {
    return m.m_rf[std::clamp(m.m_ncomponents, 1, RF_MAXSPOTCOMP) - 1];
}

std::string shown(const std::string& name, const std::string& dflt, int len) {
    std::string t;
    xrayc::fnmTranslate(name, dflt, &t);
    return len > 0 ? xrayc::fnmTrim(t, len) : t;
}

std::string rjust(long long v, int width) {
    std::string t = std::to_string(v);
    return t.size() < static_cast<size_t>(width) ? std::string(width - t.size(), ' ') + t : t;
}

// The memory asked of every sort, read from ZENT$SORTMB at the first sort of the process.
int sortMemory(int (*PUTLINE)(const std::string&)) {
    static bool read = false;
    static int bytes = 128 * kMB;
    if (read) return bytes;
    read = true;
    int mb = 0;
    if (xrayc::envGetAsInt("ZENT$SORTMB", &mb) != 0) return bytes;
    if (mb > kSortMaxMB) {
        PUTLINE("");
        PUTLINE("Warning: requested SORT memory exceeds maximum allowed.  Reset to " +
                std::to_string(kSortMaxMB) + "MB");
        mb = kSortMaxMB;
    } else if (mb < kSortMinMB) {
        PUTLINE("");
        PUTLINE("Warning: requested SORT memory less than minimum allowed.  Reset to " +
                std::to_string(kSortMinMB) + "MB");
        mb = kSortMinMB;
    }
    bytes = mb * kMB;
    return bytes;
}

// Whether two names are one file: the same translated name, or the same file on disk.
bool sameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

namespace {

// -1, 0 or +1: two spots by their prime records and record counts.
int spotOrder(const RfReflection& ra, int na, const RfReflection& rb, int nb) {
    if (ra.iKey != rb.iKey) return ra.iKey < rb.iKey ? -1 : 1;
    const long long ca = std::llabs(ra.iComponentNum), cb = std::llabs(rb.iComponentNum);
    if (ca != cb) return ca < cb ? -1 : 1;
    for (int i = 0; i < 6; ++i)
        if (ra.iHKLs.m_indices[i] != rb.iHKLs.m_indices[i])
            return ra.iHKLs.m_indices[i] < rb.iHKLs.m_indices[i] ? -1 : 1;
    if (na != nb) return na < nb ? -1 : 1;
    if (ra.iBatNo != rb.iBatNo) return ra.iBatNo < rb.iBatNo ? -1 : 1;
    if (lessF(ra.xyzObs[2], rb.xyzObs[2])) return -1;
    if (lessF(rb.xyzObs[2], ra.xyzObs[2])) return 1;
    if (lessF(ra.fI, rb.fI)) return -1;
    if (lessF(rb.fI, ra.fI)) return 1;
    return 0;
}

// One spot of a load in the order of the sort: its key and component packed into one word
// that settles most comparisons, its records in the load's record area, and its place in the
// input, which settles ties so that equal spots keep their input order.
struct LoadEntry {
    uint64_t packed;
    const RfReflection* first;
    int n;
    int seq;
};

inline bool entryBefore(const LoadEntry& a, const LoadEntry& b) {
    if (a.packed != b.packed) return a.packed < b.packed;
    const int o = spotOrder(a.first[a.n - 1], a.n, b.first[b.n - 1], b.n);
    return o != 0 ? o < 0 : a.seq < b.seq;
}

inline uint64_t packedOrder(const RfReflection& prime) {
    const uint64_t key = static_cast<uint32_t>(prime.iKey) ^ 0x80000000u;
    const uint64_t comp =
        static_cast<uint64_t>(std::min<long long>(std::llabs(prime.iComponentNum), UINT32_MAX));
    return key << 32 | comp;
}

// The memory of the loads, mapped fresh from the system and given back as soon as the last
// load is written.
class LoadArea {
  public:
    ~LoadArea() { release(); }
    bool map(size_t n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        m_p = static_cast<unsigned char*>(p);
        m_n = n;
        madvise(p, n, MADV_HUGEPAGE);  // fewer faults while every page of it fills
        return true;
    }
    void release() {
        if (m_p) munmap(m_p, m_n);
        m_p = nullptr;
    }
    unsigned char* begin() const { return m_p; }
    unsigned char* end() const { return m_p + m_n; }

  private:
    unsigned char* m_p = nullptr;
    size_t m_n = 0;
};

// The sort library's errors for what the loads do themselves: its allocation failure, and a
// failed input or output named with the system's reason.
[[noreturn]] void sortAllocFailed(int line, int bytes) {
    throw xrayc::XCErr(
        2017, 2,
        "Can't allocate requested RAM for sorting (requested bytes=" + std::to_string(bytes) + ")",
        "SORT", line, 5);
}
[[noreturn]] void sortFileFailed(int line, int ier, const char* what, const std::string& name) {
    const int code = ier != 0 && ier != -1 ? ier : EIO;
    throw xrayc::XCErr(0, code, std::string(std::strerror(code)) + what + name, "SORT", line, 5);
}

// Writes a spot, or with none closes the file (opening it first when nothing was written).
void putSpot(const xrayc::SortOutputFile& out, const RfMulti* spot) {
    int ier = 0;
    out.write(spot, &ier);
    if (ier != 0)
        sortFileFailed(__LINE__, ier,
                       out.m_BOF ? ". Can't open sortExtMerge output file "
                                 : ". Can't write to sortExtMerge output file ",
                       out.m_name);
}

}  // namespace

RfSortInputFile::RfSortInputFile(std::string name, std::string dflt, int recsize, void* pUser)
    : xrayc::SortInputFile(std::move(name), std::move(dflt), recsize, pUser) {}

RfSortInputFile::~RfSortInputFile() {
    rfClose(static_cast<RfFile*>(m_handle));
}

int RfSortInputFile::read(void* buf, int* ier) const {
    *ier = 0;
    auto finish = [&] {
        m_EOF = true;
        rfClose(static_cast<RfFile*>(m_handle));
        m_handle = nullptr;
    };
    if (buf == nullptr) {
        // the library's request to close
        *ier = -1;
        finish();
        return 0;
    }
    if (m_EOF) return 0;
    if (m_BOF) {
        int rc = 0;
        RfFile* fp = rfOpen(m_name, m_dflt, "r", &rc, false);
        if (fp == nullptr) {
            m_EOF = true;
            *ier = ENOENT;
            return 0;
        }
        m_handle = fp;
        m_BOF = false;
    }
    RfFile* fp = static_cast<RfFile*>(m_handle);
    RfMulti* spot = static_cast<RfMulti*>(buf);
    const SortRun* run = runOf(*this);
    int rc;
    try {
        rc = run != nullptr && run->s != nullptr ? rfRekeyMulti(fp, *run->s, RfMask(), 0, spot)
                                                 : rfReadMulti(fp, RfMask(), 0, spot);
    } catch (...) {
        finish();
        throw;
    }
    if (rc != 0) {
        *ier = rc;
        finish();
        return 0;
    }
    // the tail of the record beyond the spot's records stays as the buffer had it
    if (run != nullptr)
        for (int i = 0; i < spot->m_ncomponents; ++i) asStored(&spot->m_rf[i], run->form);
    ++m_pos;
    m_nReflRecords += spot->m_ncomponents;
    return kSortRecord;
}

RfSortInputFile* RfSortInputFile::createNew(std::string name, std::string dflt, int,
                                            void* pUser) const {
    return new (std::nothrow) RfSortInputFile(std::move(name), std::move(dflt), kSortRecord, pUser);
}

RfSortOutputFile::RfSortOutputFile(std::string name, std::string dflt, int recsize, void* pUser)
    : xrayc::SortOutputFile(std::move(name), std::move(dflt), recsize, pUser) {}

RfSortOutputFile::~RfSortOutputFile() {
    // a file never closed is dropped: its target keeps what it had
    delete static_cast<RfFile*>(m_handle);
}

int RfSortOutputFile::write(const void* buf, int* ier) const {
    *ier = 0;
    if (m_BOF) {
        if (m_EOF) return 0;
        int rc = 0;
        RfFile* fp = nullptr;
        if (m_bTemporary) {
            std::string name;
            xrayc::fnmTranslate(m_name, m_dflt, &name);
            RfFileType form = formOf(name);
            if (form == RF_HKL_SHORT) form = RF_HKL_LONG;
            if (form == RF_WEXO_XML) throw RfErrNoOutputXML(__LINE__);
            auto file = std::make_unique<xrayc::XCFile>(name, form == RF_BINARY ? "wb" : "w");
            if (file->getFp() == nullptr) {
                rc = -1;
            } else {
                fp = new RfFile(file.get(), form);
                file.release();
            }
        } else {
            fp = rfOpen(m_name, m_dflt, "w", &rc, false);
        }
        if (fp == nullptr) {
            // the reason where it can be told, rather than a bare failure
            const int why = m_bTemporary ? 0 : xrayc::filCanCreate(m_name, m_dflt);
            *ier = why != 0 ? why : rc;
            return 0;
        }
        m_handle = fp;
        m_BOF = false;
    }
    RfFile* fp = static_cast<RfFile*>(m_handle);
    if (buf == nullptr) {
        m_EOF = true;
        m_handle = nullptr;
        // the close writes what is buffered and puts the file in place: its failure is a
        // failed write, never a finished output
        *ier = fp != nullptr ? rfClose(fp) : 0;
        return 0;
    }
    if (fp == nullptr) return 0;
    const RfMulti* spot = static_cast<const RfMulti*>(buf);
    try {
        rfWriteMulti(fp, *spot);
    } catch (...) {
        // a spot refused ends the output unfinished: the target keeps what it had
        abandon();
        throw;
    }
    ++m_pos;
    m_nReflRecords += spot->m_ncomponents;
    return m_recsize;
}

void RfSortOutputFile::abandon() const {
    m_EOF = true;
    delete static_cast<RfFile*>(m_handle);
    m_handle = nullptr;
}

RfSortOutputFile* RfSortOutputFile::createNew(std::string name, std::string dflt, int,
                                              void* pUser) const {
    return new (std::nothrow)
        RfSortOutputFile(std::move(name), std::move(dflt), kSortRecord, pUser);
}

bool rfSortCompare(const void* a, const void* b, void*) {
    const RfMulti& sa = *static_cast<const RfMulti*>(a);
    const RfMulti& sb = *static_cast<const RfMulti*>(b);
    return spotOrder(primeOf(sa), sa.m_ncomponents, primeOf(sb), sb.m_ncomponents) < 0;
}

int rfcmp(const RfReflection& ra, const RfReflection& rb) {
    if (ra.iKey != rb.iKey) return ra.iKey < rb.iKey ? -1 : 1;
    for (int i = 0; i < 6; ++i)
        if (ra.iHKLs.m_indices[i] != rb.iHKLs.m_indices[i])
            return ra.iHKLs.m_indices[i] < rb.iHKLs.m_indices[i] ? -1 : 1;
    if (ra.iBatNo != rb.iBatNo) return ra.iBatNo < rb.iBatNo ? -1 : 1;
    if (ra.xyzObs[2] < rb.xyzObs[2] - 2.0f) return -1;
    if (ra.xyzObs[2] > rb.xyzObs[2] + 2.0f) return 1;
    return 0;
}

namespace {

// A name for a run file: unique, typed like the output, in the directory of outdflt.
std::string runName(const std::string& outName, const std::string& outdflt) {
    std::string type, name;
    xrayc::fnmMask(outName, ".A", &type);
    for (int tries = 0; tries < 1000; ++tries) {
        std::string uniq;
        xrayc::fnmUniq("sortExtSort.tmp", &uniq);
        xrayc::fnmMerge(uniq + type, outdflt, &name);
        if (!xrayc::filExists(name)) break;
    }
    return name;
}

// The sort proper: loads of whole spots as large as the memory allows, each put in order by
// (packed key, place) entries and written to a run file (or straight to the output when one
// load holds everything); the runs are then merged by the sort library.
void sortLoads(const std::deque<xrayc::SortInputFile*>& inputs, const RfSortOutputFile& out,
               const std::string& outdflt, int memory, SortRun* run, RfSortInputFile* tempIn,
               RfSortOutputFile* tempOut, int (*PUTLINE)(const std::string&)) {
    LoadArea area;
    for (int amount = memory;;) {
        PUTLINE("Beginning sort with " + std::to_string(amount / kMB) + "MB memory requested...");
        if (area.map(static_cast<size_t>(amount))) break;
        if (amount <= kSortMinMB * kMB) sortAllocFailed(__LINE__, amount);
        PUTLINE("Memory allocation failed; cutting requested memory by half.");
        amount = std::max(amount / 2, kSortMinMB * kMB);
    }
    // records from the front of the area, entries from its back
    RfReflection* const recs = reinterpret_cast<RfReflection*>(area.begin());
    LoadEntry* const entriesEnd = reinterpret_cast<LoadEntry*>(area.end());
    static RfMulti spot, put;
    std::deque<xrayc::SortInputFile*> runs;
    std::vector<xrayc::SigTemp> runFiles;
    auto dropRuns = [&] {
        for (xrayc::SortInputFile* r : runs) delete r;
        runs.clear();
        runFiles.clear();  // each removes its file
    };
    try {
        size_t iIn = 0;
        int seq = 0;
        bool exhausted = false, pending = false;
        while (!exhausted) {
            int nrec = 0, nent = 0;
            for (;;) {
                while (!pending && iIn < inputs.size()) {
                    int ier = 0;
                    if (inputs[iIn]->read(&spot, &ier) > 0) {
                        pending = true;
                    } else {
                        if (ier != 0 && ier != -1)
                            sortFileFailed(__LINE__, ier, ". Can't open sortExtMerge input file ",
                                           inputs[iIn]->m_name);
                        ++iIn;
                    }
                }
                if (!pending) {
                    exhausted = true;
                    break;
                }
                const int n = std::clamp(spot.m_ncomponents, 1, RF_MAXSPOTCOMP);
                if (reinterpret_cast<unsigned char*>(recs + nrec + n) >
                    reinterpret_cast<unsigned char*>(entriesEnd - (nent + 1))) {
                    if (nent == 0) sortAllocFailed(__LINE__, memory);
                    break;  // the load is full; the spot opens the next one
                }
                std::copy(spot.m_rf, spot.m_rf + n, recs + nrec);
                entriesEnd[-(nent + 1)] = {packedOrder(recs[nrec + n - 1]), recs + nrec, n, seq++};
                nrec += n;
                ++nent;
                pending = false;
            }
            LoadEntry* const first = entriesEnd - nent;
            std::sort(first, entriesEnd, entryBefore);
            const xrayc::SortOutputFile* dest = &out;
            if (!(exhausted && runs.empty())) {
                const std::string name = runName(out.m_name, outdflt);
                runFiles.emplace_back(name);
                // runs hold their spots keyed and as stored already; only a form without
                // keys needs them keyed again
                runs.push_back(new RfSortInputFile(name, "", kSortRecord,
                                                   run->form == RF_HKL_SHORT ? run : nullptr));
                tempOut->set(name, "", kSortRecord, nullptr);
                dest = tempOut;
            }
            for (const LoadEntry* e = first; e != entriesEnd; ++e) {
                put.m_ncomponents = e->n;
                std::copy(e->first, e->first + e->n, put.m_rf);
                std::fill(put.m_exclude, put.m_exclude + e->n, false);
                putSpot(*dest, &put);
            }
            putSpot(*dest, nullptr);
        }
        if (runs.empty()) return;
        area.release();  // the merge holds one spot per run
        xrayc::sortExtMerge(runs, out, outdflt, kSortRecord, rfSortCompare, run, tempIn, tempOut);
        dropRuns();
    } catch (...) {
        dropRuns();
        throw;
    }
}

}  // namespace

void rfSort(const std::vector<std::string>& inlist, const std::string& indflt,
            const std::string& outfile, const std::string& outdflt, const SampCompound* s,
            int (*PUTLINE)(const std::string&), int iVerbosity) {
    // the output is made once every input is read and sorted: a name it cannot have fails first
    if (const int rc = xrayc::filCanCreate(outfile, outdflt); rc != 0)
        throw RfErrOutputOpen(__LINE__, shown(outfile, outdflt, 0), rc);
    const int memory = sortMemory(PUTLINE);
    SortRun run;
    run.s = s;
    // the output is written long also when named ".hkl": its records keep their frame
    // positions and component numbers
    run.form = formOf(shown(outfile, outdflt, 0));
    if (run.form == RF_HKL_SHORT) run.form = RF_HKL_LONG;
    const std::string outName = shown(outfile, outdflt, 0);
    if (s == nullptr) {
        for (const std::string& in : inlist)
            if (sameFile(shown(in, indflt, 0), outName))
                throw RfErrMergeOntoInput(__LINE__, outName);
    }

    PUTLINE("");
    PUTLINE(s != nullptr ? "Sorting input files:" : "Merging input files");
    std::deque<xrayc::SortInputFile*> inputs;
    auto dropInputs = [&inputs] {
        for (xrayc::SortInputFile* in : inputs) delete in;
        inputs.clear();
    };
    try {
        for (size_t i = 0; i < inlist.size(); ++i) {
            inputs.push_back(new RfSortInputFile(inlist[i], indflt, kSortRecord, &run));
            PUTLINE(rjust(static_cast<long long>(i) + 1, 15) + " " + shown(inlist[i], indflt, 48));
        }
        RfSortOutputFile out(outfile, outdflt, kSortRecord, &run);
        RfSortInputFile tempIn("", "", kSortRecord, nullptr);
        RfSortOutputFile tempOut("", "", kSortRecord, nullptr);
        tempOut.m_bTemporary = true;
        if (s != nullptr) {
            PUTLINE("");
            PUTLINE("Sorting to output file " + xrayc::fnmTrim(outName, 48));
            PUTLINE("");
            for (int isamp = 0; isamp < s->nSamples(); ++isamp)
                for (int icomp = 0; icomp < s->s_nComponents(isamp); ++icomp) {
                    const int ninfile = s->sc_nInFile(isamp, icomp);
                    if (ninfile >= 8 || iVerbosity <= 0) continue;
                    PUTLINE("Component" + rjust(icomp + 1, 2) + " in sample" + rjust(isamp + 1, 2) +
                            " (" + std::to_string(ninfile + 1) + " in file):");
                    symmGetByNumber(s->s_iPointgp(isamp), s->s_iFriedel(isamp) != 0).print(PUTLINE);
                }
            sortLoads(inputs, out, outdflt, memory, &run, &tempIn, &tempOut, PUTLINE);
        } else {
            PUTLINE("");
            PUTLINE("Merging to output file: " + xrayc::fnmTrim(outName, 48));
            xrayc::sortExtMerge(inputs, out, outdflt, kSortRecord, rfSortCompare, &run, &tempIn,
                                &tempOut);
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto* in = static_cast<const RfSortInputFile*>(inputs[i]);
            PUTLINE(rjust(in->m_nReflRecords, 10) + " spot components in " +
                    std::to_string(in->m_pos) + " spots read from file " +
                    rjust(static_cast<long long>(i) + 1, 3) + "--" + shown(inlist[i], indflt, 0));
        }
        if (inputs.size() >= 2) PUTLINE("");
        PUTLINE(rjust(out.m_nReflRecords, 10) + " spot components in " + std::to_string(out.m_pos) +
                " spots written to file " + outName);
    } catch (...) {
        dropInputs();
        throw;
    }
    dropInputs();
}

// ---------------------------------------------------------------------------------------------
// Matching two reflection files

namespace {

void putText(xrayc::XCTempFile& t, const char* text) {
    if (t.file().puts(text) != 0) throw RfErrMatchFile(__LINE__, "write", t.target());
}

}  // namespace

void rfMatch() {
    struct Fixed {
        const char* name;
        const char* mode;
        const char* tag;
    };
    const Fixed kFiles[] = {
        {"deskew05_0m.raw", "r", "FS"},      {"deskew03_0m.raw", "r", "FE"},
        {"deskew05_match.raw", "w", "GS"},   {"deskew03_match.raw", "w", "GE"},
        {"deskew05_extra.raw", "w", "XS"},   {"deskew03_extra.raw", "w", "XE"},
        {"deskew03_replace.raw", "w", "ER"}, {"deskew05_replace.raw", "w", "SR"}};
    enum { In1, In2, Match1, Match2, Extra1, Extra2, Replace2, Replace1 };
    // handles not closed when the run fails are dropped: outputs keep their old contents
    std::unique_ptr<RfFile> files[8];
    int ier = 0;
    auto openRf = [&](int i) {
        files[i].reset(rfOpen(kFiles[i].name, "", kFiles[i].mode, &ier, false));
        std::printf("Open %s:  %d\n", kFiles[i].tag, ier);
        if (!files[i]) throw RfErrMatchFile(__LINE__, "open", kFiles[i].name);
    };
    for (int i = In1; i <= Extra2; ++i) openRf(i);
    xrayc::XCTempFile table, plot;
    if (table.open("deskew05_03.combined", "") != 0)
        throw RfErrMatchFile(__LINE__, "open", "deskew05_03.combined");
    std::printf("Open COMBINED\n");
    openRf(Replace2);
    openRf(Replace1);
    const bool plotOpen = plot.open("deskew05_03.plt", "") == 0;
    std::printf("Open PL:  %d\n", ier);
    if (!plotOpen) throw RfErrMatchFile(__LINE__, "open", "deskew05_03.plt");

    RfFile* const in1 = files[In1].get();
    RfFile* const in2 = files[In2].get();
    auto next = [](RfFile* fp, RfReflection* r) {
        const int rc = rfReadLine(fp, r);
        if (rc != 0 && rc != -1) throw RfErrMatchFile(__LINE__, "read", fp->name());
        return rc == 0;
    };
    std::vector<RfCombinedRec> pairs;
    RfReflection r1, r2;
    bool has1 = next(in1, &r1), has2 = next(in2, &r2);
    int matches = 0, extras1 = 0, extras2 = 0;
    double sumI1 = 0, sumI2 = 0, sumLP1 = 0, sumLP2 = 0;
    while (has1 || has2) {
        const int c = has1 && has2 ? rfcmp(r1, r2) : has1 ? -1 : 1;
        if (c == 0) {
            RfCombinedRec p{};
            p.iHKLs = HKLKey(r1.iHKLs);
            p.iBatNo = r1.iBatNo;
            p.fI1 = r1.fI;
            p.fSigma1 = r1.fSigma;
            p.fI2 = r2.fI;
            p.fSigma2 = r2.fSigma;
            std::copy(r1.xyzObs, r1.xyzObs + 3, p.xyzObs);
            p.fCorLPAF = r1.fCorLPAF;
            p.fCorLorentz = r1.fCorLorentz;
            p.fCorrel = r1.fCorrel;
            p.iSTL = r1.iSTL;
            pairs.push_back(p);
            sumI1 += r1.fI;
            sumLP1 += r1.fCorLPAF;
            sumI2 += r2.fI;
            sumLP2 += r2.fCorLPAF;
            rfWrite(files[Match1].get(), r1, 0);
            rfWrite(files[Match2].get(), r2, 0);
            RfReflection scaled = r1;
            const float ratio = r2.fCorLPAF / r1.fCorLPAF;
            scaled.fI *= ratio;
            scaled.fSigma *= ratio;
            rfWrite(files[Replace1].get(), scaled, 0);
            RfReflection swapped = r1;
            swapped.fI = r2.fI;
            swapped.fSigma = r2.fSigma;
            rfWrite(files[Replace2].get(), swapped, 0);
            has1 = next(in1, &r1);
            has2 = next(in2, &r2);
            ++matches;
        } else if (c < 0) {
            rfWrite(files[Extra1].get(), r1, 0);
            has1 = next(in1, &r1);
            ++extras1;
        } else {
            rfWrite(files[Extra2].get(), r2, 0);
            has2 = next(in2, &r2);
            ++extras2;
        }
    }
    std::printf("MATCHES = %d;  FILE1 EXTRAS = %d;  FILE2 EXTRAS = %d\n", matches, extras1,
                extras2);
    std::printf("I(1/2) = %f   Lp(1/2) = %f\n", sumI1 / sumI2, sumLP1 / sumLP2);
    for (const char* line : {"!@!XST/L\n", "!@!YIntensity Ratio\n", "!@!S0\n", "!@!M.\n",
                             "!@!C3,2\n", "!@!V0,0,1,1\n", "!@!L0.0, 0.5,0.0,1.5\n"})
        putText(plot, line);
    std::printf("Sorting...\n");
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const RfCombinedRec& a, const RfCombinedRec& b) { return a.fI1 > b.fI1; });
    std::printf("Writing combined output\n");
    const size_t upto = std::min<size_t>(pairs.size(), 40000);
    for (size_t i = 0; i < upto; i += 4) {
        const RfCombinedRec& p = pairs[i];
        char line[256];
        std::snprintf(line, sizeof line,
                      "%4d %4d %4d %4d %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f %8.2f %7.3f %7.3f "
                      "%7.2f %8.4f\n",
                      p.iHKLs.h(), p.iHKLs.k(), p.iHKLs.l(), p.iBatNo, p.fI1, p.fSigma1, p.fI2,
                      p.fSigma2, p.xyzObs[0], p.xyzObs[1], p.xyzObs[2], p.fCorLPAF, p.fCorLorentz,
                      p.fCorrel, p.iSTL * 0.0001);
        putText(table, line);
        if (std::fabs(p.fI2) > 1.0f) {
            std::snprintf(line, sizeof line, "%10.3f, %10.3f\n", p.iSTL * 0.0001, p.fI2 / p.fI1);
            putText(plot, line);
        }
    }
    // every output written: only now do they replace their targets
    for (int i = In1; i <= Replace1; ++i) {
        const std::string name = files[i]->name();
        if (rfClose(files[i].release()) != 0) throw RfErrMatchFile(__LINE__, "write", name);
    }
    if (table.commit() != 0) throw RfErrMatchFile(__LINE__, "write", table.target());
    if (plot.commit() != 0) throw RfErrMatchFile(__LINE__, "write", plot.target());
}
