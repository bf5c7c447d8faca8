#include "xrayc/sortlib.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"

namespace xrayc {

namespace {

const char* const Facility = "SORT";
constexpr int FacilityNumber = 2017;
constexpr int iDbgLevel = 5;
constexpr int MaxMergeFiles = 32;
// Runs and merge passes stream sequentially; a large stream buffer keeps the system calls few
// while up to 33 files are open in one pass.
constexpr size_t StreamBufferBytes = size_t(1) << 20;

class SortErr : public XCErr {
  public:
    // Module form: facility number 2017 and the error number.
    SortErr(int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, Facility, line, iDbgLevel);
    }
    // System form: facility number 0, the system error number as code, its text first.
    SortErr(int line, int sysErr, const std::string& msg, bool) {
        set(0, sysErr, std::string(std::strerror(sysErr)) + msg, Facility, line, iDbgLevel);
    }
};

class SortErrNoTemp : public SortErr {
  public:
    explicit SortErrNoTemp(int line)
        : SortErr(1, line, "No temporary file classes supplied for external merge") {}
};
class SortErrNotEnoughRAM : public SortErr {
  public:
    SortErrNotEnoughRAM(int line, int bytes)
        : SortErr(2, line, "Can't allocate requested RAM for sorting (requested bytes=") {
        setNoMemory();
        appMessage(std::to_string(bytes) + ")");
    }
};
class SortErrNotEnoughReqRAM : public SortErr {
  public:
    SortErrNotEnoughReqRAM(int line, int bytes)
        : SortErr(3, line, "Requested RAM insufficient for sort (requested bytes=") {
        appMessage(std::to_string(bytes) + ")");
    }
};
class SortErrInput : public SortErr {
  public:
    SortErrInput(int line, int sysErr, const std::string& name)
        : SortErr(line, sysErr, ". Can't open sortExtMerge input file ", true) {
        appMessage(name);
    }
};
class SortErrOutput : public SortErr {
  public:
    SortErrOutput(int line, int sysErr, const std::string& name)
        : SortErr(line, sysErr, ". Can't open sortExtMerge output file ", true) {
        appMessage(name);
    }
};
class SortErrWrite : public SortErr {
  public:
    SortErrWrite(int line, int sysErr, const std::string& name)
        : SortErr(line, sysErr, ". Can't write to sortExtMerge output file ", true) {
        appMessage(name);
    }
};
class SortErrTempName : public SortErr {
  public:
    // why names the folder and the system's reason
    SortErrTempName(int line, int sysErr, const std::string& why)
        : SortErr(line, sysErr, "", true) {
        set(0, sysErr, why, Facility, line, iDbgLevel);
    }
};
class SortErrTooManyMergeFiles : public SortErr {
  public:
    SortErrTooManyMergeFiles(int line, int sysErr, int nFiles) : SortErr(line, sysErr, " ", true) {
        appMessage(". Input files: " + std::to_string(nFiles) +
                   ";  max allowed: " + std::to_string(MaxMergeFiles));
    }
};

// The code of a system-form error. A file's own failure status names the failure best; a
// code of 0 would read as success to every caller, so a failure without any number is EIO.
int failureCode(int status) {
    if (status != 0 && status != -1) return status;
    if (errno != 0) return errno;
    return EIO;
}

bool isFailure(int ier) {
    return ier != 0 && ier != -1;
}

// The stream of the base record files: an XCFile with a large buffer of its own. The buffer
// must outlive the stream, so the stream is closed before the buffer goes.
class StreamFile : public XCFile {
  public:
    ~StreamFile() { close(); }

    int openBuffered(const std::string& name, const std::string& dflt, const char* mode) {
        const int st = open(name, dflt, mode);
        if (st == 0 && getFp() != nullptr) {
            m_buf.reset(new (std::nothrow) char[StreamBufferBytes]);
            if (m_buf) std::setvbuf(getFp(), m_buf.get(), _IOFBF, StreamBufferBytes);
        }
        return st;
    }

  private:
    std::unique_ptr<char[]> m_buf;
};

StreamFile* streamOf(const SortFile& f) {
    return static_cast<StreamFile*>(static_cast<XCFile*>(f.m_handle));
}

// Closes and releases the stream of a base record file; returns the close status.
int releaseStream(const SortFile& f) {
    const std::unique_ptr<StreamFile> s(streamOf(f));
    if (s == nullptr) return 0;
    f.m_handle = nullptr;
    return s->close();
}

// A run or intermediate file, made empty under a unique name typed like the final output in
// sDflt's directory and held for removal from its create on. It is made exclusively, so that
// no other file, and no link planted at a name, is ever written.
SigTemp madeTemp(const std::string& base, const std::string& outName, const std::string& sDflt,
                 int line) {
    std::string type;
    fnmMask(outName, ".A", &type, false);
    auto next = [&] {
        std::string uniq, name, translated;
        fnmUniq(base, &uniq);
        fnmMerge(uniq + type, sDflt, &name);
        return fnmTranslate(name, "", &translated);
    };
    SigTemp held;
    std::string why;
    if (const int rc = filCreateUnique(next, nullptr, &held, &why); rc != 0)
        throw SortErrTempName(line, rc, why);
    return held;
}

// Releases a file left open when a sort fails, so that its temporary can be removed and no
// stream leaks. Files that never opened or already ended are left alone.
void closeIfOpen(const SortInputFile* f) {
    if (f != nullptr && !f->m_BOF && !f->m_EOF) {
        int ier = 0;
        f->read(nullptr, &ier);
    }
}
// An output is never closed on a failure: its close would put a partial file in place.
void abandonIfOpen(const SortOutputFile* f) {
    if (f != nullptr && !f->m_BOF && !f->m_EOF) f->abandon();
}

// The run buffer: fresh zeroed pages straight from the system, in huge pages where the system
// offers them, since the buffer is large and every page of it is touched in each run.
class RecordBuffer {
  public:
    explicit RecordBuffer(size_t n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        m_p = static_cast<unsigned char*>(p);
        m_n = n;
        madvise(p, n, MADV_HUGEPAGE);
    }
    ~RecordBuffer() { release(); }
    void release() {
        if (m_p) munmap(m_p, m_n);
        m_p = nullptr;
    }
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    unsigned char* get() const { return m_p; }

  private:
    unsigned char* m_p = nullptr;
    size_t m_n = 0;
};

// Reads the inputs one after the other, each to its end, in list order.
class RecordSource {
  public:
    explicit RecordSource(const std::deque<SortInputFile*>& list) : m_list(list) {}

    int next(void* buf) {
        while (m_iFile < m_list.size()) {
            const SortInputFile* in = m_list[m_iFile];
            int ier = 0;
            const int r = in->read(buf, &ier);
            if (isFailure(ier)) throw SortErrInput(363, failureCode(ier), in->m_name);
            if (r > 0) return r;
            ++m_iFile;
        }
        return 0;
    }

  private:
    const std::deque<SortInputFile*>& m_list;
    size_t m_iFile = 0;
};

// Order of the in-memory run sort over slot numbers.
struct SortExtSortCompare {
    const unsigned char* m_buf;
    size_t m_recsize;
    void* m_user;
    SCOMPARE m_COMPARE;
    bool operator()(int a, int b) const {
        return m_COMPARE(m_buf + a * m_recsize, m_buf + b * m_recsize, m_user);
    }
};

// The run's slots in stable sorted order, found in two stages that keep the records in cache:
// blocks of neighbouring slots, whose records lie together in the buffer, are sorted with the
// standard library's stable sort; then a tournament over the block heads hands out the slots
// one by one. Ties go to the lower slot, the one read first, so the whole is one stable sort
// while each record is fetched from far memory about once instead of once per merge level.
class RunOrder {
  public:
    RunOrder(int* index, int k, const SortExtSortCompare& order) : m_order(order) {
        const int block = static_cast<int>(std::clamp<size_t>(
            (size_t(512) << 10) / std::max<size_t>(order.m_recsize, 1), 64, 16384));
        const int m = std::max(1, (k + block - 1) / block);
        m_leaves = 1;
        while (m_leaves < m) m_leaves *= 2;
        m_cur.assign(m_leaves, nullptr);
        m_end.assign(m_leaves, nullptr);
        for (int b = 0; b < m; ++b) {
            int* first = index + std::min(k, b * block);
            int* last = index + std::min(k, (b + 1) * block);
            std::stable_sort(first, last, order);
            m_cur[b] = first;
            m_end[b] = last;
        }
        m_loser.assign(m_leaves, 0);
        std::vector<int> win(size_t(2) * m_leaves);
        for (int c = 0; c < m_leaves; ++c) win[m_leaves + c] = c;
        for (int node = m_leaves - 1; node >= 1; --node) {
            const int l = win[size_t(2) * node], r = win[size_t(2) * node + 1];
            const bool rFirst = beats(r, l);
            win[node] = rFirst ? r : l;
            m_loser[node] = rFirst ? l : r;
        }
        m_winner = win[1];
    }

    // The next slot in sorted order; called once per slot of the run.
    int next() {
        int w = m_winner;
        const int slot = *m_cur[w]++;
        // the block's following record is compared when the block next wins
        if (m_cur[w] + 1 < m_end[w]) __builtin_prefetch(record(m_cur[w][1]));
        for (int node = (w + m_leaves) >> 1; node >= 1; node >>= 1)
            if (beats(m_loser[node], w)) std::swap(m_loser[node], w);
        m_winner = w;
        return slot;
    }

  private:
    const unsigned char* record(int slot) const { return m_order.m_buf + slot * m_order.m_recsize; }

    // Whether block i's head comes before block j's; an exhausted block comes last.
    bool beats(int i, int j) const {
        if (m_cur[i] == m_end[i]) return false;
        if (m_cur[j] == m_end[j]) return true;
        const int a = *m_cur[i], b = *m_cur[j];
        if (m_order(a, b)) return true;
        if (m_order(b, a)) return false;
        return a < b;
    }

    const SortExtSortCompare& m_order;
    int m_leaves = 1;
    int m_winner = 0;
    std::vector<const int*> m_cur, m_end;
    std::vector<int> m_loser;
};

void writeRecord(const SortOutputFile& out, const void* rec, int lineOpen, int lineWrite) {
    int ier = 0;
    out.write(rec, &ier);
    if (ier != 0) {
        if (out.m_BOF) throw SortErrOutput(lineOpen, failureCode(ier), out.m_name);
        throw SortErrWrite(lineWrite, failureCode(ier), out.m_name);
    }
}

// The close flushes the last buffered records, so its failure is a lost write.
void closeOutput(const SortOutputFile& out, int line) {
    int ier = 0;
    out.write(nullptr, &ier);
    if (isFailure(ier)) throw SortErrWrite(line, failureCode(ier), out.m_name);
}

// The heap holds only slots with a current record, and the slots follow the inputs' order.
// Equal records go out by slot, so the earlier input's comes first: with the runs in reading
// order and an intermediate file heading the group after the inputs it holds, the whole sort
// is stable and its output does not depend on the memory it was given.
inline bool comesFirst(const SortExtMergeCompare& order, int a, int b) {
    const void* ra = order.m_buf[a].m_data.data();
    const void* rb = order.m_buf[b].m_data.data();
    if (order.m_COMPARE(ra, rb, order.m_user)) return true;
    if (order.m_COMPARE(rb, ra, order.m_user)) return false;
    return a < b;
}

void siftDown(int* heap, int n, int pos, const SortExtMergeCompare& order) {
    const int slot = heap[pos];
    for (;;) {
        int child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && comesFirst(order, heap[child + 1], heap[child])) ++child;
        if (!comesFirst(order, heap[child], slot)) break;
        heap[pos] = heap[child];
        pos = child;
    }
    heap[pos] = slot;
}

void siftUp(int* heap, int pos, const SortExtMergeCompare& order) {
    const int slot = heap[pos];
    while (pos > 0) {
        const int parent = (pos - 1) / 2;
        if (!comesFirst(order, slot, heap[parent])) break;
        heap[pos] = heap[parent];
        pos = parent;
    }
    heap[pos] = slot;
}

// One merge pass of at most 32 sorted inputs into out. Slots that reach their end leave the
// heap, so the heap holds only current records and its order is strict.
int sortMerge1Pass(const std::deque<SortInputFile*>& inputs, const SortOutputFile& out,
                   int iRecSize, SCOMPARE compare, void* pUser) {
    const int m = static_cast<int>(inputs.size());
    if (dbgGetLevel() >= 1) {
        for (int j = 0; j < m; ++j)
            dbgStream() << "Merging " << j + 1 << ' ' << inputs[j]->m_name << endd;
        dbgStream() << "Merging to " << out.m_name << endd;
    }
    if (m > MaxMergeFiles) throw SortErrTooManyMergeFiles(165, failureCode(0), m);

    SortHeapRec slots[MaxMergeFiles];
    for (auto& s : slots) s.m_data.assign(iRecSize, 0);
    const SortExtMergeCompare order{slots, pUser, compare};

    int heap[MaxMergeFiles];
    int n = 0;
    for (int j = 0; j < m; ++j) {
        int ier = 0;
        const int r = inputs[j]->read(slots[j].m_data.data(), &ier);
        if (isFailure(ier)) throw SortErrInput(178, failureCode(ier), inputs[j]->m_name);
        slots[j].m_bEOF = r == 0;
        if (slots[j].notEOF()) {
            heap[n] = j;
            siftUp(heap, n++, order);
        }
    }
    while (n > 0) {
        const int b = heap[0];
        writeRecord(out, slots[b].m_data.data(), 194, 196);
        int ier = 0;
        const int r = inputs[b]->read(slots[b].m_data.data(), &ier);
        if (isFailure(ier)) throw SortErrInput(202, failureCode(ier), inputs[b]->m_name);
        if (r == 0) {
            slots[b].m_bEOF = true;
            heap[0] = heap[--n];
        }
        if (n > 1) siftDown(heap, n, 0, order);
    }
    closeOutput(out, 196);
    return 0;
}

}  // namespace

// ---- record files ----

SortFile::SortFile() = default;

SortFile::SortFile(std::string name, std::string dflt, int recsize, void* pUser) {
    set(std::move(name), std::move(dflt), recsize, pUser);
}

void SortFile::set(std::string name, std::string dflt, int recsize, void* pUser) {
    m_name = std::move(name);
    m_dflt = std::move(dflt);
    m_recsize = recsize;
    m_puser = pUser;
    m_pos = 0;
    m_handle = nullptr;
    m_BOF = true;
    m_EOF = false;
}

SortInputFile::SortInputFile(std::string name, std::string dflt, int recsize, void* pUser)
    : SortFile(std::move(name), std::move(dflt), recsize, pUser) {}

SortInputFile::~SortInputFile() = default;

int SortInputFile::read(void* buf, int* ier) const {
    *ier = 0;
    if (buf != nullptr) {
        if (m_EOF) return 0;
        if (m_BOF) {
            auto s = std::make_unique<StreamFile>();
            const int st = s->openBuffered(m_name, m_dflt, "rb");
            if (st != 0) {
                *ier = st;
                return 0;
            }
            // the base's untyped handle owns it from here; releaseStream frees it
            m_handle = static_cast<XCFile*>(s.release());
            m_BOF = false;
        }
        int nret = 0;
        const int st = streamOf(*this)->read(buf, m_recsize, &nret);
        if (st == 0 && nret == m_recsize) {
            ++m_pos;
            return m_recsize;
        }
        // A read error, or a last record cut short, is a failure rather than the end: either
        // would otherwise silently drop or corrupt records.
        if (st > 0)
            *ier = st;
        else if (st == 0 && nret > 0)
            *ier = EIO;
        else
            *ier = -1;
    } else {
        *ier = -1;
    }
    m_EOF = true;
    releaseStream(*this);
    return 0;
}

int SortInputFile::write(const void*, int*) const {
    return 0;
}

SortInputFile* SortInputFile::createNew(std::string name, std::string dflt, int recsize,
                                        void* pUser) const {
    // a factory: null when out of memory, the caller owns what it gets
    return new (std::nothrow) SortInputFile(std::move(name), std::move(dflt), recsize, pUser);
}

SortOutputFile::SortOutputFile(std::string name, std::string dflt, int recsize, void* pUser)
    : SortFile(std::move(name), std::move(dflt), recsize, pUser) {}

SortOutputFile::~SortOutputFile() = default;

int SortOutputFile::read(void*, int*) const {
    return 0;
}

int SortOutputFile::write(const void* buf, int* ier) const {
    *ier = 0;
    if (m_BOF && !m_EOF) {
        auto s = std::make_unique<StreamFile>();
        const int st = s->openBuffered(m_name, m_dflt, "wb");
        if (st != 0) {
            *ier = st;
            return 0;
        }
        // the base's untyped handle owns it from here; releaseStream frees it
        m_handle = static_cast<XCFile*>(s.release());
        m_BOF = false;
    }
    if (buf == nullptr) {
        m_EOF = true;
        // The close writes what is still buffered; its failure is reported like a write's.
        *ier = releaseStream(*this);
        return 0;
    }
    StreamFile* s = streamOf(*this);
    if (s == nullptr) return 0;
    int nret = 0;
    const int st = s->write(buf, m_recsize, &nret);
    if (st != 0) *ier = st;
    if (nret > 0) ++m_pos;
    return nret;
}

void SortOutputFile::abandon() const {
    m_EOF = true;
    releaseStream(*this);
}

SortOutputFile* SortOutputFile::createNew(std::string name, std::string dflt, int recsize,
                                          void* pUser) const {
    // a factory: null when out of memory, the caller owns what it gets
    return new (std::nothrow) SortOutputFile(std::move(name), std::move(dflt), recsize, pUser);
}

// ---- entry points ----

int sortExtMerge(const std::deque<SortInputFile*>& fInList, const SortOutputFile& fOutFile,
                 const std::string& sDflt, int iRecSize, SCOMPARE compare, void* pUser,
                 SortInputFile* fInTemp, SortOutputFile* fOutTemp) {
    std::deque<SortInputFile*> pending;
    SigTemp consumed;  // the intermediate the current pass reads
    SigTemp writing;   // the intermediate the current pass writes
    int result = 0;
    try {
        for (size_t k = 0; k < fInList.size(); ++k) {
            pending.push_back(fInList[k]);
            const bool last = k + 1 == fInList.size();
            if (!last && pending.size() < size_t(MaxMergeFiles)) continue;

            const SortOutputFile* dest = &fOutFile;
            if (!last) {
                if (fInTemp == nullptr || fOutTemp == nullptr) throw SortErrNoTemp(285);
                writing = madeTemp("sortExtMerge.tmp", fOutFile.m_name, sDflt, __LINE__);
                fOutTemp->set(writing.name(), "", iRecSize, nullptr);
                dest = fOutTemp;
            }
            result = sortMerge1Pass(pending, *dest, iRecSize, compare, pUser);
            (void)consumed.remove();
            if (!last) {
                fInTemp->set(fOutTemp->m_name, "", iRecSize, nullptr);
                pending.assign(1, fInTemp);
                consumed = std::move(writing);
            }
        }
    } catch (...) {
        // Intermediate files are removed also when a pass fails; they are of no use after.
        // Inputs the failed pass left open are released too: nobody reads them further.
        abandonIfOpen(fOutTemp);
        closeIfOpen(fInTemp);
        for (const SortInputFile* in : fInList) closeIfOpen(in);
        abandonIfOpen(&fOutFile);
        (void)writing.remove();
        (void)consumed.remove();
        throw;
    }
    return result;
}

int sortExtSort(const std::deque<SortInputFile*>& fInList, const SortOutputFile& fOutFile,
                const std::string& sDflt, int iMemReq, int iRecSize, SCOMPARE compare, void* pUser,
                SortInputFile* fInTemp, SortOutputFile* fOutTemp) {
    RecordBuffer buffer(iMemReq > 0 ? size_t(iMemReq) : 1);
    if (!buffer.get()) throw SortErrNotEnoughRAM(434, iMemReq);
    const int n = iRecSize > 0 && iMemReq > 0 ? iMemReq / iRecSize : 0;
    if (n < 3) throw SortErrNotEnoughReqRAM(441, iMemReq);
    std::unique_ptr<int[]> index(new (std::nothrow) int[n]);
    if (!index) throw SortErrNotEnoughRAM(434, iMemReq);

    unsigned char* const buf = buffer.get();
    const size_t rs = static_cast<size_t>(iRecSize);
    const SortExtSortCompare order{buf, rs, pUser, compare};
    RecordSource source(fInList);
    std::deque<SortInputFile*> runs;  // the merge's view of ownedRuns
    std::deque<SigTemp> runFiles;
    std::vector<std::unique_ptr<SortInputFile>> ownedRuns;

    auto dropRuns = [&](bool failed) {
        if (failed)
            for (const SortInputFile* r : runs) closeIfOpen(r);
        runFiles.clear();  // each removes its file
        runs.clear();
        ownedRuns.clear();
    };

    try {
        for (;;) {
            int k = 0;
            bool exhausted = false;
            while (k < n) {
                if (source.next(buf + k * rs) == 0) {
                    exhausted = true;
                    break;
                }
                index[k] = k;
                ++k;
            }
            RunOrder sorted(index.get(), k, order);

            const SortOutputFile* dest = &fOutFile;
            if (!(exhausted && runs.empty())) {
                if (fInTemp == nullptr || fOutTemp == nullptr) throw SortErrNoTemp(473);
                SigTemp held = madeTemp("sortExtSort.tmp", fOutFile.m_name, sDflt, __LINE__);
                const std::string name = held.name();
                fOutTemp->set(name, "", iRecSize, pUser);
                std::unique_ptr<SortInputFile> reader(
                    fInTemp->createNew(name, sDflt, iRecSize, pUser));
                if (reader == nullptr) throw SortErrNotEnoughRAM(485, iMemReq);
                runFiles.push_back(std::move(held));
                runs.push_back(reader.get());
                ownedRuns.push_back(std::move(reader));
                dest = fOutTemp;
            }

            // Records stay in their slots; the sorted order picks them out.
            for (int i = 0; i < k; ++i) writeRecord(*dest, buf + sorted.next() * rs, 495, 497);
            closeOutput(*dest, 497);

            if (runs.empty()) return 0;
            if (exhausted) {
                // the merge holds one record per input; the run memory goes back first
                buffer.release();
                index.reset();
                sortExtMerge(runs, fOutFile, sDflt, iRecSize, compare, pUser, fInTemp, fOutTemp);
                dropRuns(false);
                return 0;
            }
        }
    } catch (...) {
        // Run files are removed also when the sort fails, their readers released first.
        abandonIfOpen(fOutTemp);
        abandonIfOpen(&fOutFile);
        dropRuns(true);
        throw;
    }
}

}  // namespace xrayc
