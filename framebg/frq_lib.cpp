#include "framebg/frq_lib.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "console/list_lib.h"
#include "shell/pgm_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/mem_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/thr_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "FRQ";
const int FacilityNumber = 2002;
const int DbgLevel = 1;

class FrqErr : public xrayc::XCErr {
  public:
    FrqErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class FrqErrAlloc : public FrqErr {
  public:
    explicit FrqErrAlloc(int line) : FrqErr(1, line, "Not enough memory for frame queue") {
        setNoMemory();
    }
};

class FrqErrNotStarted : public FrqErr {
  public:
    explicit FrqErrNotStarted(int line)
        : FrqErr(5, line, "Attempt to add a frame to an unstarted queue") {}
};

// A frame whose file exists but cannot be opened or read: an error of the run, never the
// end of its data.
class FrqErrRead : public FrqErr {
  public:
    FrqErrRead(int line, const std::string& name, const std::string& why)
        : FrqErr(6, line, "Can't read frame " + name + ": " + why) {}
};

constexpr unsigned int kNoData = 0xFFFFFFFFu;
constexpr double kPollSeconds = 2.0;

// "FRQ:<line> <text>" on the debug stream.
void debugLine(int line, std::ostream& (*severity)(std::ostream&), const std::string& text) {
    xrayc::dbgStream() << severity << Facility << ':' << line << ' ' << text << xrayc::endd;
}

std::string fixed3(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The open failed because the file (or the index it names) is not there.
bool isMissing(const xrayc::XCErr& e) {
    const int code = e.get();
    return code == ENOENT || code == ENOTDIR;
}

// Waits until waitFor can be opened or the time-out passes.
void waitForFile(const std::string& waitFor, const std::string& dflt, double timeout,
                 bool report_err) {
    const double start = xrayc::timSecnds(0.0);
    bool told = false;
    for (;;) {
        int status = -1;
        std::string opened;
        xrayc::XCFile f;
        try {
            f = xrayc::fraIOpen(waitFor, dflt, "rb", &opened, &status);
        } catch (const xrayc::XCErr& e) {
            if (xrayc::dbgGetLevel() > 0)
                debugLine(__LINE__, xrayc::severityWarn, std::string("Exception: ") + e.what());
            status = -1;
        }
        if (xrayc::dbgGetLevel() > 1)
            debugLine(__LINE__, xrayc::severityInfo,
                      "Opened " + opened + " " + std::to_string(status));
        if (status == 0) {
            f.close();
            if (xrayc::dbgGetLevel() > 1)
                debugLine(__LINE__, xrayc::severityInfo, "Closed " + opened);
            return;
        }
        const double elapsed = xrayc::timSecnds(start);
        if (elapsed >= timeout) {
            // what did not come in the time given is missing for the rest of the run: a later
            // read of it ends the data at once instead of waiting again
            std::string merged;
            xrayc::fnmMerge(waitFor, dflt, &merged);
            frqEOF().qSetEOF(merged);
            if (report_err) {
                const double now = xrayc::timSecnds(start);
                xrayc::dbgStream()
                    << xrayc::severityWarn << "Timeout (" << fixed3(timeout)
                    << "s, elapsed=" << fixed3(elapsed) << "s, now=" << fixed3(now)
                    << "s) waiting for " << xrayc::fnmTrim(waitFor, 40) << xrayc::endd;
            }
            return;
        }
        if (!told) {
            listPutCons("Waiting for " + waitFor + "...\r");
            told = true;
        }
        // the last poll comes at the time-out, not up to a poll interval after it
        xrayc::timSuspend(std::min(kPollSeconds, timeout - elapsed + 0.002));
    }
}

// ---- frame numbers of a series ----------------------------------------------------------

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A name split into its series (every part but the frame number, upper case) and its frame
// number (upper case, leading zeros dropped, so that numerals of one base compare by length
// and then as text).
struct SeriesName {
    std::string series;
    std::string number;
    bool hasNumber = false;
};

std::string dropLeadingZeros(const std::string& s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
}

bool alnum(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

SeriesName splitSeries(const std::string& name) {
    SeriesName r;
    const size_t hash = name.rfind('#');
    if (hash != std::string::npos) {
        // a frame-index reference: "#n" in decimal, "##n" in base 36
        const size_t first = name.find('#');
        r.series = upper(name.substr(0, hash + 1));
        r.number = upper(name.substr(hash + 1));
        r.hasNumber = alnum(r.number) && (first == hash || first + 1 == hash);
        r.number = dropLeadingZeros(r.number);
        return r;
    }
    std::string root, xstal, job, set, pre, frameno, post;
    xrayc::frnBreakName(name, &root, &xstal, &job, &set, &pre, &frameno, &post);
    std::string version;
    xrayc::fnmGetPart(name, xrayc::VERSION, &version);
    const bool qfrm = xrayc::frnHasQFRMExtension(name);
    r.series = upper(root + "|" + xstal + "|" + job + "|" + set + "|" + pre + "|" + post + "|" +
                     (qfrm ? "Q" : "O") + "|" + version);
    r.hasNumber = alnum(frameno);
    r.number = dropLeadingZeros(upper(frameno));
    return r;
}

// The frame queue module's state outside the queue objects: the read-ahead's request record
// (written by frqReadUnpended and the wait for it, read by the reading worker meanwhile) and
// the end-of-data record (frqEOF(): set by the readers, reset by a queue's start).
struct FrqState {
    frqReadUnpendedThread request;
    FrameQueueEOF eof;
};
FrqState s_frq;  // no static initialiser of the program reads frame queues

// The request record of the read-ahead and whether it has a worker.
frqReadUnpendedThread& request() {
    return s_frq.request;
}

// The frame-reading worker follows the computing workers of the pool made at start-up; -1
// without one. Taken once: the pool does not change during the process, so this is a constant
// of the process, not state.
int readerWorker() {
    static const int worker = [] {
        const int w = xrayc::thrGetComputingThreads() - 1;
        return w >= 0 && w < xrayc::thrGetGlobalPoolSize() ? w : -1;
    }();
    return pgmGetIOThreads() > 0 ? worker : -1;
}

// Real header items a run takes from its frames, with the largest magnitude each may hold.
// Goniometer angles may wind a few turns but not more than ten; a scan width or range is at
// most one turn a frame; every other value only has to be an ordinary number. A value beyond
// these bounds is damage, and taking it would stall the angle arithmetic or empty the run.
// The linear scale divides every pixel of its frame, so its first value must be above 0.
struct HeaderBound {
    const char* label;
    double bound;
    bool firstPositive = false;
};
constexpr double kAnyValue = 1e9;
const HeaderBound kHeaderBounds[] = {
    {"ANGLES :", 3600.0},    {"START  :", 3600.0},          {"ENDING :", 3600.0},
    {"INCREME:", 360.0},     {"RANGE  :", 360.0},           {"CUMULAT:", kAnyValue},
    {"ELAPSDR:", kAnyValue}, {"ELAPSDA:", kAnyValue},       {"DISTANC:", kAnyValue},
    {"WAVELEN:", kAnyValue}, {"LINEAR :", kAnyValue, true},
};

// The header's record labelled label, or null when it has none.
const char* headerRecord(const xrayc::XCHdr& h, const char* label) {
    const char* buf = h.data();
    for (int r = 0; r < xrayc::hdrNRECORDS; ++r) {
        const char* rec = buf + r * xrayc::hdrRECSIZE;
        if (std::memcmp(rec, label, xrayc::hdrMNEMSIZE) == 0) return rec;
    }
    return nullptr;
}

// Every word of the items above converts as a whole, is finite and within its bound; an
// item the header lacks is left to the reader that falls back on it. Else why names the
// item and the value and the result is false. Checked for every frame read, so the words are
// split in place, at the C locale's white space, rather than through a stream.
bool headerValuesSound(const xrayc::XCHdr& h, std::string* why) {
    std::string w;
    for (const HeaderBound& b : kHeaderBounds) {
        const char* rec = headerRecord(h, b.label);
        if (rec == nullptr) continue;
        const char* p = rec + xrayc::hdrMNEMSIZE;
        const char* const stop = rec + xrayc::hdrRECSIZE;
        for (bool first = true;; first = false) {
            while (p < stop && xrayc::strIsBlank(*p)) ++p;
            if (p == stop) break;
            const char* q = p;
            while (q < stop && !xrayc::strIsBlank(*q)) ++q;
            w.assign(p, q);
            p = q;
            char* end = nullptr;
            const double v = std::strtod(w.c_str(), &end);
            const char* fault = nullptr;
            if (end == w.c_str() || *end != '\0')
                fault = "is not a number";
            else if (!std::isfinite(v))
                fault = "is not a finite number";
            else if (std::fabs(v) > b.bound)
                fault = "is out of range";
            else if (first && b.firstPositive && !(v > 0.0))
                fault = "is not above 0";
            if (fault != nullptr) {
                std::string item(b.label);
                item.erase(item.find_last_not_of(" :") + 1);
                *why = "header item " + item + " value " + w + " " + fault;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// ---- HKLSetEntry -------------------------------------------------------------------------

void HKLSetEntry::init(const HKLKey& key, const CoordXYRaw& xypred, float rpred, int component,
                       float scanangle, int subsystem) {
    m_key = key;
    m_xypred = xypred;
    m_rpred = rpred;
    m_component = static_cast<std::int16_t>(component);
    m_scanangle = scanangle;
    m_subsystem = static_cast<std::uint8_t>(subsystem);
    m_link = nullptr;
    m_back = nullptr;
    m_status = 0;
}

void HKLSetEntry::clearXYZSize() {
    m_xmin = m_ymin = m_zmin = 32767;
    m_xmax = m_ymax = m_zmax = -1;
}

const HKLSetEntry* HKLSetEntry::firstTwinOverlap() const {
    const HKLSetEntry* e = this;
    while (e->m_back != nullptr) e = e->m_back;
    return e;
}

int HKLSetEntry::countOverlaps() const {
    int n = 0;
    for (const HKLSetEntry* e = firstTwinOverlap()->m_link; e != nullptr; e = e->m_link) ++n;
    return n;
}

void HKLSetEntry::linkTo(const HKLSetEntry& other) const {
    const HKLSetEntry* first = other.firstTwinOverlap();
    for (const HKLSetEntry* e = first; e != nullptr; e = e->m_link)
        if (e == this) return;
    const HKLSetEntry* last = this;
    while (last->m_link != nullptr) last = last->m_link;
    last->m_link = first;
    first->m_back = last;
}

void HKLSetEntry::unlink() const {
    for (const HKLSetEntry* e = firstTwinOverlap()->m_link; e != nullptr; e = e->m_link)
        e->m_status |= kLostMember;
    if (m_back != nullptr) {
        if (m_back->m_link != this) std::printf("WARNING: non-matching HKLSet back-link pointer\n");
        m_back->m_link = m_link;
    }
    if (m_link != nullptr) {
        if (m_link->m_back != this) std::printf("WARNING: non-matching HKLSet fwd-link pointer\n");
        m_link->m_back = m_back;
    }
    std::fflush(stdout);
}

// ---- FrameAndHKLs ------------------------------------------------------------------------

FrameAndHKLs::FrameAndHKLs(int nrows, int ncols, bool bFill) : m_frame("New Frame", nrows, ncols) {
    for (HKLSet& s : m_hkl_on) s.init(512, HKLSetEntry::hash);
    if (bFill) m_frame.set(kNoData);
}

namespace {

// Makes the slots and marks their frames empty, the slots taken in turn by the computing
// threads: the first touch of fresh memory costs more than the filling, so it is spread over
// the threads. What a slot's making raises is kept for the caller.
struct SlotMaker {
    std::unique_ptr<FrameAndHKLs>* slots = nullptr;
    int n = 0;
    int nrows = 0, ncols = 0;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::exception_ptr error;

    static void entry(void* args) {
        auto* t = static_cast<SlotMaker*>(args);
        for (int i = t->next.fetch_add(1); i < t->n; i = t->next.fetch_add(1)) {
            try {
                t->slots[i] = std::make_unique<FrameAndHKLs>(t->nrows, t->ncols, false);
                t->slots[i]->m_frame.set(kNoData);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(t->mutex);
                if (!t->error) t->error = std::current_exception();
            }
        }
    }
};

// Fills slots[0..n) (all null on entry); on failure every slot made is freed and what the
// first failing slot raised is raised again.
void makeSlots(std::unique_ptr<FrameAndHKLs>* slots, int n, int nrows, int ncols) {
    SlotMaker make;
    make.slots = slots;
    make.n = n;
    make.nrows = nrows;
    make.ncols = ncols;
    const int t = std::min(std::max(1, xrayc::thrGetComputingThreads()), n);
    const bool pool = t > 1 && xrayc::thrGetCurrentPoolThreadID() == 0;
    if (pool)
        for (int j = 1; j < t; ++j) xrayc::thrRunTaskInPool(j - 1, &SlotMaker::entry, &make);
    SlotMaker::entry(&make);
    if (pool) xrayc::thrWaitForTasksInPool(0, t - 1);
    if (!make.error) return;
    for (int i = 0; i < n; ++i) slots[i].reset();
    std::rethrow_exception(make.error);
}

}  // namespace

// ---- FrameQueue --------------------------------------------------------------------------

FrameQueue::FrameQueue(int nrows, int ncols, int ihalf, int nbuffers)
    : m_half(std::max(ihalf, 0)), m_buffers(std::clamp(nbuffers, 0, 1)) {
    const int n = nslots();
    try {
        m_cbuf.resize(static_cast<size_t>(n));
        makeSlots(m_cbuf.data(), n, nrows, ncols);
    } catch (const std::bad_alloc&) {
        throw FrqErrAlloc(__LINE__);
    }
}

FrameQueue::~FrameQueue() {
    settleReadAhead();
    m_cbuf.clear();
    frqEOF().qResetEOF();
}

void FrameQueue::settleReadAhead() {
    if (!frqReadUnpendedIsPending()) return;
    try {
        frqReadUnpendedWait();
    } catch (const xrayc::XCErr& e) {
        debugLine(__LINE__, xrayc::severityWarn,
                  std::string("Read-ahead ended with an error: ") + e.what());
    } catch (...) {
        debugLine(__LINE__, xrayc::severityWarn, "Read-ahead ended with an unknown error");
    }
}

void FrameQueue::reset() {
    settleReadAhead();
    m_iarray = m_current = m_hi = m_lo = m_seqnum = m_framenum = 0;
    m_addedframe = -1;
    m_eof = false;
    m_deq.clear();
    m_nextname.clear();
    for (int i = 0; i < nslots(); ++i) m_cbuf[i]->m_pathname.clear();
}

int FrameQueue::startQueue(const std::string& file, const std::string& dflt, double timeout,
                           bool bIsVKT) {
    (void)bIsVKT;  // the first frames are read in the normal mode
    int result = -1;
    reset();
    xrayc::fnmTranslate(file, dflt, &m_nextname);
    const int nframes = std::min(std::max(m_half, 1), m_maxframes);
    int remaining = std::min(m_maxframes, 9999);
    for (int i = 0; i < nframes; ++i) {
        result = addFrame("", "", timeout, true, false, remaining, m_half == 0);
        --remaining;
        if (result != 0 || m_eof) break;
    }
    return result;
}

int FrameQueue::addFrame(const std::string& file, const std::string& dflt, double timeout,
                         bool report_err, bool bIsVKT, int nRemaining, bool bNoIncrement) {
    if (file.empty() && m_nextname.empty()) throw FrqErrNotStarted(__LINE__);
    const int size0 = qsize();
    const bool pending = frqReadUnpendedIsPending();
    const int margin = pending ? 2 : 1;
    if (margin >= nRemaining) bIsVKT = true;

    FrameAndHKLs* s = m_cbuf[m_iarray].get();
    int status = -1;
    if (!m_eof) {
        if (pending) {
            status = frqReadUnpendedWait();
        } else if (!file.empty()) {
            status = frqReadFrame(file, dflt, timeout, &s->m_frame, report_err, bIsVKT);
            xrayc::fnmTranslate(file, dflt, &m_nextname);
        } else {
            status = frqReadFrame(m_nextname, "", timeout, &s->m_frame, report_err, bIsVKT);
        }
    } else if (pending) {
        settleReadAhead();  // a read-ahead past the end is not used
    }

    m_addedframe = -1;
    const bool unprocessedCurrent = qsize() > 0 && !qProcessed(0);
    if (status != 0 && unprocessedCurrent) {
        m_eof = true;
        return 0;
    }

    ++m_framenum;
    s->m_bgoffset = FrqOffset();
    if (status != 0) {
        s->m_pathname.clear();
        xrayc::memFillOnPool(s->m_frame.data(), static_cast<size_t>(s->m_frame.nEl()), kNoData);
        m_eof = true;
        if (!m_deq.empty() && m_current >= qsize() / 2) m_deq.pop_front();
    } else {
        s->m_pathname = m_nextname;
        s->m_processed = false;
        if (qsize() >= 2 * m_half + 1) m_deq.pop_front();
        m_deq.push_back(s);
        // the steps along the series so far number the frame; a first frame read again without
        // a step (half-width 0) keeps its number 0
        m_addedframe = m_seqnum;
        if (!bNoIncrement) {
            std::string next;
            if (xrayc::frnNextName(m_nextname, &next, false) == 0)
                m_nextname = next;
            else
                m_eof = true;
        }
    }

    m_iarray = (m_iarray + 1) % nslots();
    m_LRU = m_buffers > 0 ? (m_iarray + 1) % nslots() : m_iarray;
    if (!bNoIncrement) ++m_seqnum;

    const int size = qsize();
    if (size > size0 && size > m_half + 1)
        ++m_current;
    else if (m_eof && size == size0 && m_current < size0 / 2)
        ++m_current;
    m_current = std::max(0, std::min(m_current, size - 1));
    m_lo = -m_current;
    m_hi = size - 1 - m_current;

    int result = m_eof && size < m_half + 1 ? -1 : 0;
    if (size > 0 && !qProcessed(0)) result = 0;

    if (m_buffers > 0 && nRemaining > 1) {
        if (file.empty() && m_nextname.empty()) throw FrqErrNotStarted(__LINE__);
        // a read-ahead that fails is the run's error, never its end: what the read raises
        // comes back from the wait in the next call
        if (!m_eof)
            frqReadUnpended(m_nextname, "", timeout, &m_cbuf[m_iarray]->m_frame, report_err,
                            bIsVKT);
    }
    return result;
}

FrameAndHKLs* FrameQueue::slot(int j) const {
    if (j < m_lo || j > m_hi || m_deq.empty()) return nullptr;
    const int i = m_current + j;
    if (i < 0 || i >= qsize()) return nullptr;
    return m_deq[static_cast<size_t>(i)];
}

xrayc::XCFrame<unsigned int>* FrameQueue::pframe(int j) {
    FrameAndHKLs* s = slot(j);
    return s ? &s->m_frame : nullptr;
}
const xrayc::XCFrame<unsigned int>* FrameQueue::pframe(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? &s->m_frame : nullptr;
}
std::string* FrameQueue::ppathname(int j) {
    FrameAndHKLs* s = slot(j);
    return s ? &s->m_pathname : nullptr;
}
const std::string* FrameQueue::ppathname(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? &s->m_pathname : nullptr;
}
FrqOffset* FrameQueue::poffset(int j) {
    FrameAndHKLs* s = slot(j);
    return s ? &s->m_bgoffset : nullptr;
}
const FrqOffset* FrameQueue::poffset(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? &s->m_bgoffset : nullptr;
}
HKLSet* FrameQueue::pHklOn(int j, int k) {
    FrameAndHKLs* s = slot(j);
    return s && k >= 0 && k < SAMP_MAXSAMPCOMP ? &s->m_hkl_on[k] : nullptr;
}
const HKLSet* FrameQueue::pHklOn(int j, int k) const {
    const FrameAndHKLs* s = slot(j);
    return s && k >= 0 && k < SAMP_MAXSAMPCOMP ? &s->m_hkl_on[k] : nullptr;
}

bool FrameQueue::qProcessed(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s != nullptr && s->m_processed;
}
void FrameQueue::setProcessed(int j, bool b) {
    if (FrameAndHKLs* s = slot(j)) s->m_processed = b;
}
float FrameQueue::getBgOffset(int j, int, int) const {
    const FrameAndHKLs* s = slot(j);
    return s ? s->m_bgoffset.m_offset : 0.0f;
}
float FrameQueue::getNorm(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? s->m_norm : 1.0f;
}
float FrameQueue::getCoincidenceCorrection(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? s->m_coincidence : 1.0f;
}
float FrameQueue::getRescan(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? s->m_rescan : 1.0f;
}
float FrameQueue::getADBias(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? s->m_adbias : 0.0f;
}
int FrameQueue::getFullScale(int j) const {
    const FrameAndHKLs* s = slot(j);
    return s ? s->m_fullscale : 1073741823;
}
void FrameQueue::setNorm(int j, float v) {
    if (FrameAndHKLs* s = slot(j)) s->m_norm = v;
}
void FrameQueue::setCoincidenceCorrection(int j, float v) {
    if (FrameAndHKLs* s = slot(j)) s->m_coincidence = v;
}
void FrameQueue::setRescan(int j, float v) {
    if (FrameAndHKLs* s = slot(j)) s->m_rescan = v;
}
void FrameQueue::setADBias(int j, float v) {
    if (FrameAndHKLs* s = slot(j)) s->m_adbias = v;
}
void FrameQueue::setFullScale(int j, int v) {
    if (FrameAndHKLs* s = slot(j)) s->m_fullscale = v;
}

void FrameQueue::printState() const {
    const auto info = [](const std::string& text) {
        xrayc::dbgStream() << xrayc::severityInfo << text << xrayc::endd;
    };
    info("\nFrame queue contains " + std::to_string(qsize()) + " frames");
    info("Number of extra I/O buffers:  " + std::to_string(m_buffers));
    info("Frame#, Seq#, Next filename:  " + std::to_string(m_framenum) + " " +
         std::to_string(m_seqnum) + " " + m_nextname);
    info("Lo, Current, Hi: " + std::to_string(m_lo) + " " + std::to_string(m_current) + " " +
         std::to_string(m_hi));
    for (int j = m_lo; j <= m_hi; ++j) {
        const FrameAndHKLs* s = slot(j);
        if (s == nullptr) continue;
        const char* mark = j == m_lo ? "-" : j == m_hi ? "+" : j == 0 ? "*" : " ";
        info(mark + xrayc::fnmTrim(s->m_pathname, 80) + (s->m_processed ? " " : "!"));
    }
    if (m_eof) info("EOF");
}

int FrameQueue::interp(const float& z, const float& y, const float& x, float* val, float qscale,
                       const xrayc::XCFrame<unsigned int>* bg) const {
    if (m_deq.empty()) return 0;
    const xrayc::XCFrame<unsigned int>& f0 = m_cbuf[0]->m_frame;
    const int nx = f0.nx(), ny = f0.ny();
    if (!(z >= m_lo && z <= m_hi && y >= 0 && y < ny && x >= 0 && x < nx)) return 0;
    const int iz = z < 0 ? static_cast<int>(std::floor(z)) : static_cast<int>(z - 0.001f);
    const int iy = static_cast<int>(y - 0.001f), ix = static_cast<int>(x - 0.001f);
    const FrameAndHKLs* s0 = slot(iz);
    const FrameAndHKLs* s1 = slot(iz + 1);
    if (s0 == nullptr || s1 == nullptr) return 0;
    const float fz = z - iz, fy = y - iy, fx = x - ix;
    float sum = 0.0f;
    for (int dz = 0; dz < 2; ++dz) {
        const FrameAndHKLs* s = dz == 0 ? s0 : s1;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const int px = std::min(ix + dx, nx - 1), py = std::min(iy + dy, ny - 1);
                const int i = px + py * nx;
                const unsigned int raw = s->m_frame.az(i);
                if (raw == kNoData) return 0;
                float v = static_cast<float>(raw & 0x7FFFFFFFu);
                if (bg != nullptr) {
                    const float b = static_cast<float>(bg->az(i)) - s->m_bgoffset.m_offset;
                    v = (v - b / qscale) * s->m_norm;
                }
                const float w = (dz ? fz : 1 - fz) * (dy ? fy : 1 - fy) * (dx ? fx : 1 - fx);
                sum += w * v;
            }
    }
    *val = sum;
    return 1;
}

// ---- end of run --------------------------------------------------------------------------

void FrameQueueEOF::qResetEOF() {
    m_first_nonexistent.clear();
    m_bEnableTesting = false;
}

void FrameQueueEOF::qSetEOF(const std::string& name) {
    if (m_first_nonexistent.empty()) m_first_nonexistent = name;
}

bool FrameQueueEOF::qIsEOF(const std::string& name) const {
    if (m_first_nonexistent.empty()) return false;
    const SeriesName rec = splitSeries(m_first_nonexistent);
    const SeriesName at = splitSeries(name);
    if (!rec.hasNumber || !at.hasNumber || rec.series != at.series)
        return xrayc::strCompare(name, m_first_nonexistent, true, 2147483647) == 0;
    if (at.number.size() != rec.number.size()) return at.number.size() > rec.number.size();
    return at.number >= rec.number;
}

FrameQueueEOF& frqEOF() {
    return s_frq.eof;
}

// ---- reading -----------------------------------------------------------------------------

int frqReadFrameOrHeader(const std::string& file, const std::string& dflt, double timeout,
                         void* frameOrHeader, bool header_only, bool report_err, bool bIsVKT) {
    std::string merged;
    xrayc::fnmMerge(file, dflt, &merged);
    if (frqEOF().qIsEOF(merged)) return -1;

    int wait2 = 0;
    if (xrayc::envGetAsInt("ZENT$WAIT2", &wait2) == 0 && wait2 != 0) bIsVKT = false;

    std::string waitFor = file;
    bool canWait = true;
    if (!bIsVKT && xrayc::frnNextName(file, &waitFor, false) != 0) canWait = false;
    if (canWait) {
        std::string m;
        xrayc::fnmMerge(waitFor, dflt, &m);
        if (frqEOF().qIsEOF(m)) canWait = false;
    }
    if (timeout > 0 && canWait) waitForFile(waitFor, dflt, timeout, report_err);

    int status = -1;
    std::string opened;
    xrayc::XCFile f;
    try {
        f = xrayc::fraIOpen(file, dflt, "rb", &opened, &status);
    } catch (const xrayc::XCErr& e) {
        if (!isMissing(e)) throw FrqErrRead(__LINE__, merged, e.what());
        if (report_err) {
            const auto sev = timeout > 0 ? xrayc::severityWarn : xrayc::severityFatal;
            debugLine(__LINE__, sev, "Exception reading frame " + file + ":");
            debugLine(__LINE__, sev, std::string("   ") + e.what());
        }
        status = -1;
    }
    if (status != 0) {
        frqEOF().qSetEOF(merged);
        return -1;
    }
    std::string why;
    try {
        if (header_only) {
            auto* fr = static_cast<xrayc::XCFrame<unsigned char>*>(frameOrHeader);
            fr->readHeader(f);
            headerValuesSound(fr->header(), &why);
        } else {
            // the frame comes with the run's size: a frame of another size is not the run's
            auto* fr = static_cast<xrayc::XCFrame<unsigned int>*>(frameOrHeader);
            const int cols = fr->nx(), rows = fr->ny();
            fr->readHeader(f);
            const xrayc::XCHdr& h = fr->header();
            if (headerValuesSound(h, &why) && rows * cols > 0 &&
                (h.geti(xrayc::hdrNROWS) != rows || h.geti(xrayc::hdrNCOLUMNS) != cols))
                why = "its size is " + std::to_string(h.geti(xrayc::hdrNROWS)) + " x " +
                      std::to_string(h.geti(xrayc::hdrNCOLUMNS)) + ", not the run's " +
                      std::to_string(rows) + " x " + std::to_string(cols);
            if (why.empty()) fr->read(f, true);
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        f.close();
        throw FrqErrRead(__LINE__, merged, why);
    }
    if (f.close() != 0) {
        xrayc::XCErr e;
        e.set(Facility, __LINE__, 2147483647);
        throw FrqErrRead(__LINE__, merged, e.what());
    }
    return 0;
}

int frqReadHeader(const std::string& file, const std::string& dflt, double timeout,
                  xrayc::XCFrame<unsigned char>* frame, bool report_err, bool bIsVKT) {
    return frqReadFrameOrHeader(file, dflt, timeout, frame, true, report_err, bIsVKT);
}

int frqReadFrame(const std::string& file, const std::string& dflt, double timeout,
                 xrayc::XCFrame<unsigned int>* frame, bool report_err, bool bIsVKT) {
    return frqReadFrameOrHeader(file, dflt, timeout, frame, false, report_err, bIsVKT);
}

void frqReadUnpendedThread::entry(void* args) {
    auto* r = static_cast<frqReadUnpendedThread*>(args);
    try {
        r->m_ier = frqReadFrameOrHeader(r->m_file, r->m_dflt, r->m_timeout, r->m_pframe, false,
                                        r->m_report_err, r->m_bIsVKT);
    } catch (...) {
        r->m_ier = -1;
        r->m_error = std::current_exception();
    }
    r->m_bHasResult = true;
}

int frqReadUnpended(const std::string& file, const std::string& dflt, double timeout,
                    xrayc::XCFrame<unsigned int>* frame, bool report_err, bool bIsVKT) {
    frqReadUnpendedThread& r = request();
    r.m_file = file;
    r.m_dflt = dflt;
    r.m_bIsVKT = bIsVKT;
    r.m_ier = 0;
    r.m_report_err = report_err;
    r.m_timeout = timeout;
    r.m_pframe = frame;
    r.m_error = nullptr;
    r.m_bIsPending = true;
    r.m_bHasResult = false;
    const int worker = readerWorker();
    r.m_worker = worker;
    if (worker >= 0) {
        xrayc::thrRunTaskInPool(worker, frqReadUnpendedThread::entry, &r);
        return 0;
    }
    // Without a reading worker the frame is read now; the wait then hands over its result,
    // so the frame is not read a second time.
    frqReadUnpendedThread::entry(&r);
    return r.m_ier;
}

int frqReadUnpendedWait() {
    frqReadUnpendedThread& r = request();
    if (!r.m_bIsPending) return r.m_ier;
    if (r.m_worker >= 0) xrayc::thrWaitForTasksInPool(r.m_worker, 1);
    r.m_bIsPending = false;
    if (r.m_error) {
        std::exception_ptr e = r.m_error;
        r.m_error = nullptr;
        std::rethrow_exception(e);
    }
    const int status = r.m_bHasResult ? r.m_ier : -1;
    if (status != 0) {
        std::string merged;
        xrayc::fnmMerge(r.m_file, r.m_dflt, &merged);
        frqEOF().qSetEOF(merged);
    }
    return status;
}

bool frqReadUnpendedIsPending() {
    return request().m_bIsPending;
}
