// The strong-spot file's records and their reading and writing. The module's state, the frame
// of old-layout records (MaState), is one record below, written only by globlsInitOldWeights.

#include "refine/mafile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"

// Records go to and from the file as their bytes: the layout is little-endian with every
// member at its natural offset.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(MaRecord) == 88);
static_assert(offsetof(MaRecord, m_iComponent) == 20 && offsetof(MaRecord, m_x) == 40 &&
              offsetof(MaRecord, m_dnominal) == 60 && offsetof(MaRecord, m_iIndices) == 64);
static_assert(sizeof(MaOldRecord) == 32 && offsetof(MaOldRecord, m_angles) == 8);

namespace {

const char* const Facility = "MA";
constexpr int FacilityNumber = 2024;
constexpr int DbgLevel = 10;

class MaErr : public xrayc::XCErr {
  public:
    MaErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};
class MaErrBadReadItem : public MaErr {
  public:
    MaErrBadReadItem(int line, const std::string& detail)
        : MaErr(1, line, "Error reading ._ma file.  Record#, record size, #bytes read = ") {
        appMessage(detail);
    }
};
class MaErrOpen : public MaErr {
  public:
    MaErrOpen(int line, const std::string& name) : MaErr(2, line, "Can't open ._ma file: ") {
        appMessage(name);
    }
};
class MaErrBadRecSize : public MaErr {
  public:
    MaErrBadRecSize(int line, const std::string& detail)
        : MaErr(3, line, "Bad record size in ._ma file. Record#, record size, #bytes read = ") {
        appMessage(detail);
    }
};
class MaErrBadVersion : public MaErr {
  public:
    explicit MaErrBadVersion(int line) : MaErr(4, line, "Can't determine version of ._ma file") {}
};
// A file read more than once (counted, then read) that cannot go back to its start: a pipe read
// a second time gives nothing.
class MaErrNotPositioned : public MaErr {
  public:
    MaErrNotPositioned(int line, const std::string& name, const std::string& kind,
                       const std::string& why)
        : MaErr(6, line,
                "Can't position ._ma file " + name +
                    (kind.empty() ? std::string() : " (it is " + kind + ", not a regular file)") +
                    ": " + why) {}
};
class MaErrBadValue : public MaErr {
  public:
    MaErrBadValue(int line, const std::string& detail) : MaErr(5, line, "Bad value in ._ma file ") {
        appMessage(detail);
    }
};

constexpr std::int32_t kMagic09 = 0x270E2709;  // current, written here
constexpr std::int32_t kMagic0A = 0x270E270A;  // current
constexpr std::int32_t kMagic0B = 0x270E270B;  // 64 bytes
constexpr std::int32_t kMagic0C = 0x270E270C;  // 60 bytes
constexpr std::int32_t kMagic0D = 0x270E270D;  // 48 bytes
constexpr int kRecSize = 88;
constexpr int kOldRecSize = 32;
constexpr int kMapOffset = 72;
constexpr int kTrimmedLength = 60;

// The record size of the layout a version magic names; any other value is the oldest layout's
// first bytes.
int layoutSize(std::int32_t magic) {
    switch (magic) {
        case kMagic09:
        case kMagic0A:
            return kRecSize;
        case kMagic0B:
            return 64;
        case kMagic0C:
            return 60;
        case kMagic0D:
            return 48;
        default:
            return kOldRecSize;
    }
}

// The module's one mutable state: the frame whose weights old-layout records take, set by
// globlsInitOldWeights alone.
struct MaState {
    double m_width = 0.0;
    int m_nrows = 0;
    int m_ncols = 0;
};
MaState s_ma;

// Beyond these a value of a reflection record is damage, not a measurement.
constexpr double kMaxAngle = 1e5;   // degrees: many turns of any scan
constexpr double kMaxIndex = 1e6;   // index-space position
constexpr double kMaxPixels = 1e7;  // detector position and distance, pixels

// The first value of a reflection record that is not finite or lies beyond its limit; false
// when there is none.
bool badValue(const MaRecord& r, const char** item, double* value) {
    struct Item {
        const char* name;
        float v;
        double lo, hi;
    };
    const Item items[] = {
        {"h", r.m_hkl[0], -kMaxIndex, kMaxIndex},
        {"k", r.m_hkl[1], -kMaxIndex, kMaxIndex},
        {"l", r.m_hkl[2], -kMaxIndex, kMaxIndex},
        {"2-theta", r.m_angles[0], -kMaxAngle, kMaxAngle},
        {"omega", r.m_angles[1], -kMaxAngle, kMaxAngle},
        {"phi", r.m_angles[2], -kMaxAngle, kMaxAngle},
        {"chi", r.m_angles[3], -kMaxAngle, kMaxAngle},
        {"x", r.m_x, -kMaxPixels, kMaxPixels},
        {"y", r.m_y, -kMaxPixels, kMaxPixels},
        {"weight of x", r.m_wx, -HUGE_VAL, HUGE_VAL},
        {"weight of y", r.m_wy, -HUGE_VAL, HUGE_VAL},
        {"weight of the scan angle", r.m_wz, -HUGE_VAL, HUGE_VAL},
        // 0 or less: the distance of the component's orientation
        {"distance", r.m_dnominal, -kMaxPixels, kMaxPixels},
    };
    for (const Item& i : items) {
        if (std::isfinite(i.v) && i.v >= i.lo && i.v <= i.hi) continue;
        *item = i.name;
        *value = i.v;
        return true;
    }
    return false;
}

std::string counts(const char* fmt, int a, int b, int c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

void globlsInitOldWeights(int nrows, int ncols, double width) {
    s_ma = MaState{width, nrows, ncols};
}

// Old files took a positional error of 1/2560 of a 512-pixel frame side and a tenth of a
// frame along the scan, with an overall factor of 1.5.
void globlsComputeOldWeights(double* wx, double* wy, double* wz) {
    const double sx = std::max(s_ma.m_ncols, 512) * 0.000390625;
    const double sy = std::max(s_ma.m_nrows, 512) * 0.000390625;
    const double sz = std::max(0.1 * s_ma.m_width, 0.001);
    *wx = 1.5 / (sx * sx);
    *wy = 1.5 / (sy * sy);
    *wz = 1.5 / (sz * sz);
}

// ---------------------------------------------------------------- MaRecord

MaRecord::MaRecord() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    m_iAxis = 2;
}

bool MaRecord::isDetPar() const {
    return m_iComponent == kMagic09 || m_iComponent == kMagic0A || m_iComponent == kMagic0B;
}

void MaRecord::buildDetPar(double pixpercm, double cm_to_grid, const SampCompound& samp) {
    *this = MaRecord();
    m_iMagic = kMagic09;
    m_hkl[0] = static_cast<float>(pixpercm);
    m_hkl[1] = static_cast<float>(cm_to_grid);
    m_iAxis = 0;
    m_iComponent = kMagic09;
    m_wx = m_wy = m_wz = 1.0f;
    m_dnominal = 500.0f;
    m_iIndices[0] = samp.nSamples() > 1 ? 1 : 0;
    m_iIndices[1] = samp.nWanted() > 1 ? 1 : 0;
    std::int16_t map[8] = {};
    const int n = std::min(samp.nTotalComponents(), 8);
    for (int k = 0; k < n; ++k) map[k] = static_cast<std::int16_t>(samp.iMap(k));
    std::memcpy(reinterpret_cast<char*>(this) + kMapOffset, map, sizeof map);
}

int MaRecord::parseDetPar(double* pixpercm, double* cm_to_grid, bool* bmulcomp, bool* bmulwant,
                          int* imap) const {
    if (!isDetPar()) return -1;
    *pixpercm = m_hkl[0];
    *cm_to_grid = m_hkl[1];
    *bmulcomp = m_iIndices[0] != 0;
    *bmulwant = m_iIndices[1] != 0;
    const char* map = reinterpret_cast<const char*>(this) + kMapOffset;
    if (m_iComponent == kMagic09) {
        std::int16_t v[8];
        std::memcpy(v, map, sizeof v);
        for (int k = 0; k < 8; ++k) imap[k] = v[k];
    } else {
        std::int32_t v[4];
        std::memcpy(v, map, sizeof v);
        for (int k = 0; k < 4; ++k) imap[k] = v[k];
    }
    return 0;
}

int MaRecord::convert() {
    const int size = layoutSize(m_iMagic);
    if (size == kRecSize) return 0;
    std::fill(std::begin(m_iIndices), std::end(m_iIndices), 0);
    auto oldWeights = [this] {
        double wx, wy, wz;
        globlsComputeOldWeights(&wx, &wy, &wz);
        m_wx = static_cast<float>(wx);
        m_wy = static_cast<float>(wy);
        m_wz = static_cast<float>(wz);
    };
    // each layout lacks what the ones after it added
    switch (m_iMagic) {
        case kMagic0D:
            oldWeights();
            [[fallthrough]];
        case kMagic0C:
            m_dnominal = 0.0f;
            [[fallthrough]];
        case kMagic0B:
            return size;
        default:
            break;
    }
    MaOldRecord old;
    std::memcpy(&old, this, sizeof old);
    m_hkl[0] = old.m_h;
    m_hkl[1] = old.m_k;
    m_hkl[2] = old.m_l;
    m_iAxis = old.m_packed & 0xFF;
    m_iComponent = old.m_packed / 256 + 1;
    std::copy(std::begin(old.m_angles), std::end(old.m_angles), m_angles);
    m_x = old.m_x;
    m_y = old.m_y;
    oldWeights();
    m_dnominal = 0.0f;
    m_iMagic = kMagic0D;
    return size;
}

// ---------------------------------------------------------------- MaFile

MaFile::~MaFile() {
    (void)close();
}

void MaFile::reset(const std::string& base, const std::string& dflt, double thresh) {
    (void)close();
    m_base = base;
    m_dflt = dflt;
    m_trimmed.clear();
    m_thresh = thresh;
    m_iMagic = 0;
    m_iRecord = 0;
    m_iRecSize = 0;
    m_nRefl = 0;
    std::fill(std::begin(m_nCompRefl), std::end(m_nCompRefl), 0);
    m_bWriting = false;
}

void MaFile::opened(xrayc::XCFile* fp) {
    xrayc::fnmTrim(fp->getFilename(), &m_trimmed, kTrimmedLength);
    if (fp->getFp() == nullptr) {
        delete fp;
        throw MaErrOpen(__LINE__, m_trimmed);
    }
    m_fp = fp;
}

void MaFile::create(const std::string& base, const std::string& dflt, double thresh) {
    reset(base, dflt, thresh);
    std::string name;
    xrayc::fnmMerge(base, dflt, &name);
    const int rc = m_temp.open(name, "._ma", true, nullptr, true);
    xrayc::fnmTrim(rc == 0 ? m_temp.target() : name, &m_trimmed, kTrimmedLength);
    if (rc != 0) throw MaErrOpen(__LINE__, m_trimmed);
    m_fp = &m_temp.file();
    m_iRecSize = kRecSize;
}

void MaFile::reopen(const std::string& base, const std::string& dflt, double thresh) {
    reset(base, dflt, thresh);
    std::string noext;
    xrayc::fnmMask(base, ".A", &noext, true);
    std::string name;
    xrayc::fnmMerge(noext, "._ma", &name);
    opened(new xrayc::XCFile(name, dflt, "rb"));
    try {
        const int size = getRecSize();
        if (size <= 0) throw MaErrOpen(__LINE__, m_trimmed);
        m_iRecSize = size;
        MaRecord rec;
        while (getRefl(&rec) == 0) {
            ++m_nRefl;
            if (rec.m_iComponent >= 1 && rec.m_iComponent <= 8) ++m_nCompRefl[rec.m_iComponent - 1];
        }
        rewind();
    } catch (...) {
        (void)close();
        throw;
    }
}

int MaFile::close() {
    if (m_fp == nullptr) return 0;
    // an earlier failed write leaves the stream's error flag; the close alone may not see it
    int rc = 0;
    if (std::ferror(m_fp->getFp())) {
        // the reason the failed write was given, kept by the file
        const int e = m_fp->getLastError();
        rc = e > 0 && e < 65536 ? e : EIO;
    }
    if (!m_temp.tempName().empty()) {
        m_fp = nullptr;
        if (m_nRefl > 0 || !xrayc::filExists(m_temp.target())) {
            const int rcCommit = m_temp.commit();
            if (rc == 0) rc = rcCommit;
        } else {
            m_temp.abandon();
        }
        return rc;
    }
    const int rcClose = m_fp->close();
    if (rc == 0) rc = rcClose;
    delete m_fp;
    m_fp = nullptr;
    return rc;
}

std::string MaFile::closeAside() {
    if (m_fp == nullptr) return {};
    if (m_temp.tempName().empty()) {
        (void)close();
        return {};
    }
    // nothing gathered: a failed command leaves no new file
    if (m_nRefl == 0) {
        m_fp = nullptr;
        m_temp.abandon();
        return {};
    }
    m_fp = nullptr;
    const std::string& target = m_temp.target();
    std::string part, base;
    xrayc::fnmMask(target, "A", &part);
    xrayc::fnmMerge(part + "_partial", target, &base);
    std::string name = base;
    while (xrayc::filExists(name)) xrayc::fnmUniq(base, &name);
    // a failed write leaves nothing worth keeping; the store is dropped
    if (std::ferror(m_temp.file().getFp()) || m_temp.commitNew(name) != 0) {
        m_temp.abandon();
        return {};
    }
    return name;
}

void MaFile::discard() {
    if (m_fp == nullptr) return;
    if (!m_temp.tempName().empty()) {
        m_fp = nullptr;
        m_temp.abandon();
        return;
    }
    const std::string name = m_fp->getFilename();
    (void)close();
    if (!name.empty()) std::remove(name.c_str());
}

void MaFile::rewind() {
    if (const int rc = m_fp->seek(0, xrayc::XCFile::beg); rc != 0)
        throw MaErrNotPositioned(__LINE__, m_trimmed, xrayc::filSpecialKind(*m_fp),
                                 std::system_category().message(rc));
    m_iRecord = 0;
    m_bWriting = false;
}

void MaFile::switchTo(bool bWrite) {
    if (m_bWriting != bWrite) m_fp->seek(0, xrayc::XCFile::cur);
    m_bWriting = bWrite;
}

int MaFile::writeRecord(const MaRecord& rec) {
    switchTo(true);
    int put = 0;
    const int rc = m_fp->write(&rec, kRecSize, &put);
    if (rc != 0) return rc;
    return put == kRecSize ? 0 : EIO;
}

int MaFile::putDetPar(double pixpercm, double cm_to_grid, const SampCompound& samp) {
    if (m_fp == nullptr) return 0;
    MaRecord rec;
    rec.buildDetPar(pixpercm, cm_to_grid, samp);
    const int rc = writeRecord(rec);
    if (rc == 0) ++m_iRecord;
    return rc;
}

int MaFile::putRefl(MaRecord& rec, float fi, float si) {
    if (m_fp == nullptr || !(si > 0.0f) || fi < m_thresh * si) return 0;
    if (rec.m_iComponent < 1 || rec.m_iComponent > 8) return 0;
    rec.m_iMagic = kMagic09;
    const int rc = writeRecord(rec);
    if (rc != 0) return rc;
    ++m_nRefl;
    ++m_iRecord;
    ++m_nCompRefl[rec.m_iComponent - 1];
    return 0;
}

int MaFile::getRecSize() {
    if (m_fp == nullptr) return -1;
    rewind();
    MaRecord rec;
    int got = 0;
    const int rc = m_fp->read(&rec, kOldRecSize, &got);
    if (rc > 0) {
        // a failure before the end of the file says nothing about the record size
        throw MaErrBadReadItem(__LINE__, counts("%d %d %d", 0, kOldRecSize, got) + " in " +
                                             m_trimmed + ": " + m_fp->getLastErrAsExc().what());
    }
    if (got != kOldRecSize)
        throw MaErrBadRecSize(__LINE__, counts("%d %d %d", 0, kOldRecSize, got));
    rewind();
    m_iRecSize = layoutSize(rec.m_iMagic);
    return m_iRecSize;
}

bool MaFile::bSupportsModulated() {
    const int size = m_iRecSize > 0 ? m_iRecSize : getRecSize();
    if (size <= 0) throw MaErrBadVersion(__LINE__);
    return size > 87;
}

bool MaFile::readRecord(MaRecord* rec, const char* fmt) {
    switchTo(false);
    int got = 0;
    const int rc = m_fp->read(rec, m_iRecSize, &got);
    if (rc == -1) return false;
    if (rc == 0 && got == m_iRecSize) {
        ++m_iRecord;
        checkZeros(*rec);
        checkMagic(*rec);
        rec->convert();
        checkValues(*rec);
        return true;
    }
    // a record cut short by the end of the file ends the data; anything else is an error
    if (rc == 0 && m_fp->eof()) return false;
    throw MaErrBadReadItem(__LINE__, counts(fmt, m_iRecord, m_iRecSize, got));
}

void MaFile::checkZeros(const MaRecord& rec) const {
    const auto* b = reinterpret_cast<const unsigned char*>(&rec);
    if (std::any_of(b, b + m_iRecSize, [](unsigned char c) { return c != 0; })) return;
    throw MaErrBadValue(__LINE__, m_trimmed + ", record " + std::to_string(m_iRecord) +
                                      ": zero bytes only, not a strong spot");
}

void MaFile::checkMagic(const MaRecord& rec) const {
    // the oldest layout carries no magic; every other file's records all carry its own
    if (m_iRecSize == kOldRecSize || layoutSize(rec.m_iMagic) == m_iRecSize) return;
    char buf[160];
    std::snprintf(buf, sizeof buf, ", record %d: version magic 0x%08X, not that of %d-byte records",
                  m_iRecord, static_cast<unsigned>(rec.m_iMagic), m_iRecSize);
    throw MaErrBadValue(__LINE__, m_trimmed + buf);
}

void MaFile::checkValues(const MaRecord& rec) const {
    const char* item = nullptr;
    double value = 0.0;
    if (rec.isDetPar()) {
        // the scales of a detector-parameter record
        if (std::isfinite(rec.m_hkl[0]) && std::isfinite(rec.m_hkl[1])) return;
        item = std::isfinite(rec.m_hkl[0]) ? "centimetres to the grid" : "pixels per centimetre";
        value = std::isfinite(rec.m_hkl[0]) ? rec.m_hkl[1] : rec.m_hkl[0];
    } else if (!badValue(rec, &item, &value)) {
        return;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, ", record %d: %s = %g", m_iRecord, item, value);
    throw MaErrBadValue(__LINE__, m_trimmed + buf);
}

int MaFile::getRefl(MaRecord* rec) {
    if (m_fp == nullptr) return -1;
    if (m_iRecSize <= 0) getRecSize();
    while (readRecord(rec, "%d %d %d"))
        if (!rec->isDetPar()) return 0;
    return -1;
}

int MaFile::getDetPar(double* pixpercm, double* cm_to_grid, bool* bmulcomp, bool* bmulwant,
                      int* imap) {
    *bmulcomp = false;
    *bmulwant = false;
    std::fill(imap, imap + 8, 1);
    if (m_fp == nullptr || m_iRecSize <= 0) return -1;
    rewind();
    MaRecord rec;
    bool havePrev = false;
    bool haveWanted = false;
    long long prev = 0;  // a component's size, wide enough for that of the most negative int
    int wanted = 0;
    while (readRecord(&rec, " %d %d %d")) {
        if (rec.isDetPar()) {
            int map[8];
            std::copy(imap, imap + 8, map);
            rec.parseDetPar(pixpercm, cm_to_grid, bmulcomp, bmulwant, map);
            // the map lies at offsets 72..87, in files of the full record size only
            if (m_iRecSize >= kRecSize) std::copy(map, map + 8, imap);
            rewind();
            return 0;
        }
        const int comp = rec.m_iComponent;
        const long long size = std::llabs(comp);
        if (havePrev && size != prev) *bmulcomp = true;
        prev = size;
        havePrev = true;
        if (comp >= 0) {
            if (haveWanted && comp != wanted) *bmulwant = true;
            wanted = comp;
            haveWanted = true;
        }
    }
    return -1;
}
