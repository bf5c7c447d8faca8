// The record, the spot and the group, and the handle of an open reflection file: its stream
// buffer, one record pushed back, the records kept for a second pass, and opening and closing
// a file by the form its extension names. The module's state (RfState, declared in
// rf_internal.h) is s_rf here.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "reflections/rf_internal.h"
#include "reflections/rf_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

using namespace rf_internal;

namespace {

class RfErrBadAlloc : public RfErr {
  public:
    RfErrBadAlloc(int line, const std::string& file)
        : RfErr(18, line, "Can't allocate memory for opening reflection file: " + file) {
        setNoMemory();
    }
};

// A file read again from its start that cannot go back there: a pipe read a second time would
// give nothing, or what was never looked at.
class RfErrNotPositioned : public RfErr {
  public:
    RfErrNotPositioned(int line, const std::string& file, const std::string& kind,
                       const std::string& why)
        : RfErr(28, line,
                "Reflection file cannot be positioned" +
                    (kind.empty() ? std::string() : " (it is " + kind + ", not a regular file)") +
                    ": " + why + "; file= " + file) {}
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

LineRead RfFile::nextLine(size_t max, char* line) {
    constexpr size_t kTextBlock = 1 << 16;  // far more than the longest line of any form
    // max characters, a carriage return, and one more that makes the line too long
    const size_t room = max + 2;
    LineRead got;
    std::FILE* f = m_fp->getFp();
    if (f == nullptr) {
        got.rc = EBADF;
        return got;
    }
    if (!m_block) m_block.reset(new unsigned char[kTextBlock]);
    size_t take = 0, feed = 0;  // characters of the line, and its line feed
    for (;;) {
        const unsigned char* at = m_block.get() + m_blockPos;
        const auto have = static_cast<size_t>(m_blockLen - m_blockPos);
        const size_t look = std::min(have, room);
        if (const void* lf = std::memchr(at, '\n', look)) {
            take = static_cast<size_t>(static_cast<const unsigned char*>(lf) - at);
            feed = 1;
            break;
        }
        if (look == room) {
            take = room;
            got.ended = false;
            break;
        }
        std::memmove(m_block.get(), at, have);
        m_blockPos = 0;
        m_blockLen = static_cast<int>(have);
        errno = 0;
        const size_t n = fread_unlocked(m_block.get() + have, 1, kTextBlock - have, f);
        // a failed read ends nothing: it is the failure, whatever was read before it
        if (std::ferror(f)) {
            got.rc = errno != 0 ? errno : EIO;
            return got;
        }
        m_blockLen += static_cast<int>(n);
        if (n == 0) {
            if (have == 0) {
                got.rc = -1;
                return got;
            }
            take = have;  // the last line, without its line feed
            break;
        }
    }
    std::memcpy(line, m_block.get() + m_blockPos, take);
    m_blockPos += static_cast<int>(take + feed);
    got.nul = xrayc::strFindNul(line, take);
    if (take > 0 && line[take - 1] == '\r') --take;
    line[take] = '\0';
    got.len = take;
    got.tooLong = !got.ended || take > max;
    return got;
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
    if (const int rc = m_fp->seek(0, xrayc::XCFile::beg); rc != 0)
        throw RfErrNotPositioned(__LINE__, m_name, xrayc::filSpecialKind(*m_fp),
                                 std::system_category().message(rc));
    m_bStopped = false;
    return 0;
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

// Whether an existing file of this name is something other than a regular file (a device or a
// pipe), which must be written in place, never replaced.
bool isSpecialFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

namespace {
RfState s_rf;
}  // namespace

namespace rf_internal {

RfState& rfState() {
    return s_rf;
}

RfFileType formOf(const std::string& name) {
    std::string ext;
    xrayc::fnmMask(name, ".A", &ext);
    if (ext.size() < 4) ext.resize(4, ' ');
    for (const ExtForm& f : kExtForms)
        if (xrayc::strCompare(ext.substr(0, 4), f.ext, true) == 0) return f.type;
    return RF_HKL_LONG;
}

}  // namespace rf_internal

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

    // the caller's handle from the return on, released by rfClose
    std::unique_ptr<RfFile> fp;
    try {
        const bool whole = !mode.empty() && mode[0] == 'w' && mode.find('+') == std::string::npos &&
                           !isSpecialFile(name);
        if (whole) {
            auto temp = std::make_unique<xrayc::XCTempFile>();
            if (temp->open(sBase, sDflt, form == RF_BINARY) != 0) {
                *ier = -1;
                return nullptr;
            }
            fp = std::make_unique<RfFile>(std::move(temp), form);
        } else {
            auto file = std::make_unique<xrayc::XCFile>(sBase, sDflt, mode);
            if (file->getFp() == nullptr) {
                *ier = -1;
                return nullptr;
            }
            fp = std::make_unique<RfFile>(file.get(), form);
            file.release();
        }
    } catch (const std::bad_alloc&) {
        fp.reset();
        throw RfErrBadAlloc(__LINE__, shown);
    }

    if (form == RF_HKL_SHORT) {
        // Short only when read and the first line that is not a comment has the length of a
        // short line, or when written and asked for.
        fp->m_type = RF_HKL_LONG;
        if (mode.find_first_of("rR") != std::string::npos) {
            // A file that cannot go back (a pipe) would lose the lines looked at: it is refused
            // before any is read.
            const auto toStart = [&] {
                try {
                    fp->rewind();
                } catch (...) {
                    rfClose(fp.release());
                    throw;
                }
            };
            toStart();
            // a line that is too long ends the look (its read refuses it): an endless one is
            // never read to its end
            char line[kTextLineMax + 3];
            LineRead got;
            do got = fp->nextLine(kTextLineMax, line);
            while (got.rc == 0 && !got.tooLong && line[0] == '!');
            if (got.rc == 0 && !got.tooLong && got.len >= 28 && got.len <= 99)
                fp->m_type = RF_HKL_SHORT;
            toStart();
        } else if (bForceShortHKL) {
            fp->m_type = RF_HKL_SHORT;
        }
    }
    *ier = 0;
    return fp.release();
}

int rfClose(RfFile* handle) {
    if (handle == nullptr) return 0;
    const std::unique_ptr<RfFile> fp(handle);
    return fp->m_temp ? fp->m_temp->commit() : fp->m_fp->close();
}
