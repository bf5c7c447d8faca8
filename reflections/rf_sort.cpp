// The external sort and merge of reflection files: sorted runs of spots in memory, the run
// files, and their merge into the output file.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "reflections/rf_internal.h"
#include "reflections/rf_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"

using namespace rf_internal;

namespace {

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

// ---------------------------------------------------------------------------------------------
// External sort and merge

namespace {

constexpr int kSortRecord = static_cast<int>(sizeof(RfMulti));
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
    RfState& st = rfState();
    int& bytes = st.sortBytes;
    if (st.sortMemoryRead) return bytes;
    st.sortMemoryRead = true;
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
class SortErrNoRAM : public xrayc::XCErr {
  public:
    SortErrNoRAM(int line, int bytes)
        : xrayc::XCErr(2017, 2,
                       "Can't allocate requested RAM for sorting (requested bytes=" +
                           std::to_string(bytes) + ")",
                       "SORT", line, 5) {
        setNoMemory();
    }
};
[[noreturn]] void sortAllocFailed(int line, int bytes) {
    throw SortErrNoRAM(line, bytes);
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
    // the base's factory: null when out of memory, the caller owns what it gets
    return new (std::nothrow) RfSortInputFile(std::move(name), std::move(dflt), kSortRecord, pUser);
}

RfSortOutputFile::RfSortOutputFile(std::string name, std::string dflt, int recsize, void* pUser)
    : xrayc::SortOutputFile(std::move(name), std::move(dflt), recsize, pUser) {}

RfSortOutputFile::~RfSortOutputFile() {
    // a file never closed is dropped: its target keeps what it had (m_handle is the base's
    // untyped handle, which owns the RfFile between write's open and its close)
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
                fp = new RfFile(file.get(), form);  // into m_handle below; closed by write(null)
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
    delete static_cast<RfFile*>(m_handle);  // the base's untyped handle owns the open file
    m_handle = nullptr;
}

RfSortOutputFile* RfSortOutputFile::createNew(std::string name, std::string dflt, int,
                                              void* pUser) const {
    // the base's factory: null when out of memory, the caller owns what it gets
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

// A run file, made empty under a unique name typed like the output in the directory of outdflt
// and held for removal from its create on. It is made exclusively, so that no other file, and
// no link planted at a name, is ever written.
xrayc::SigTemp makeRunFile(const std::string& outName, const std::string& outdflt) {
    std::string type;
    xrayc::fnmMask(outName, ".A", &type);
    auto next = [&] {
        std::string uniq, name, translated;
        xrayc::fnmUniq("sortExtSort.tmp", &uniq);
        xrayc::fnmMerge(uniq + type, outdflt, &name);
        return xrayc::fnmTranslate(name, "", &translated);
    };
    xrayc::SigTemp held;
    std::string why;
    if (const int rc = xrayc::filCreateUnique(next, nullptr, &held, &why); rc != 0)
        throw xrayc::XCErr(0, rc, why, "SORT", __LINE__, 5);
    return held;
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
    RfMulti& spot = rfState().sortSpot;
    RfMulti& put = rfState().sortPut;
    std::deque<xrayc::SortInputFile*> runs;  // the merge's view of ownedRuns
    std::vector<std::unique_ptr<RfSortInputFile>> ownedRuns;
    std::vector<xrayc::SigTemp> runFiles;
    auto dropRuns = [&] {
        runs.clear();
        ownedRuns.clear();  // each closes its file
        runFiles.clear();   // each removes its file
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
                runFiles.push_back(makeRunFile(out.m_name, outdflt));
                const std::string name = runFiles.back().name();
                // runs hold their spots keyed and as stored already; only a form without
                // keys needs them keyed again
                ownedRuns.push_back(std::make_unique<RfSortInputFile>(
                    name, "", kSortRecord, run->form == RF_HKL_SHORT ? run : nullptr));
                runs.push_back(ownedRuns.back().get());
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
    // the inputs, and the sort's view of them; each closes its file when freed
    std::vector<std::unique_ptr<RfSortInputFile>> ownedInputs;
    std::deque<xrayc::SortInputFile*> inputs;
    for (size_t i = 0; i < inlist.size(); ++i) {
        ownedInputs.push_back(
            std::make_unique<RfSortInputFile>(inlist[i], indflt, kSortRecord, &run));
        inputs.push_back(ownedInputs.back().get());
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
        PUTLINE(rjust(in->m_nReflRecords, 10) + " spot components in " + std::to_string(in->m_pos) +
                " spots read from file " + rjust(static_cast<long long>(i) + 1, 3) + "--" +
                shown(inlist[i], indflt, 0));
    }
    if (inputs.size() >= 2) PUTLINE("");
    PUTLINE(rjust(out.m_nReflRecords, 10) + " spot components in " + std::to_string(out.m_pos) +
            " spots written to file " + outName);
}
