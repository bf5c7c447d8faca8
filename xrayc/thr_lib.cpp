// Threads: mutexes, events, detached threads, the process-wide pool and the slicing of work over
// it. The module's state is one record, s_thr (ThrState, below): the pool's functions write it,
// start-up sets its reading threads, tests its control-group root.
#include "xrayc/thr_lib.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "xrayc/err_lib.h"
#include "xrayc/tim_lib.h"

namespace xrayc {

namespace {

const std::string Facility = "THR";
constexpr int kFacilityNumber = 2047;
constexpr int kDbgLevel = 10;

class ThrErr : public XCErr {
  public:
    ThrErr(int ier, int lineno, const std::string& message)
        : XCErr(kFacilityNumber, ier, message, Facility, lineno, kDbgLevel) {}
};

class ThrErrNThreads : public ThrErr {
  public:
    explicit ThrErrNThreads(int lineno)
        : ThrErr(1, lineno,
                 "Attempt to allocate global thread pool with too many (or nonpositive number "
                 "of) threads") {}
};

// A worker without its events could neither wait for work nor report it done.
class ThrErrEvent : public ThrErr {
  public:
    ThrErrEvent(int lineno, const std::string& detail)
        : ThrErr(2, lineno, "Could not create the start or done event of pool thread ") {
        appMessage(detail);
    }
};

typedef pthread_key_t PER_THREAD;

struct LinuxEvent {
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    // Raised, lowered and taken by a waiter that blocks only under m_mutex; atomic so that a
    // spinning waiter may take it (true to false in one exchange) without m_mutex.
    std::atomic<bool> m_state{false};
};

struct LinuxStartRoutine {
    PTHREADFUNC m_func;
    void* m_args;
};

// The module's state. Never made afresh as a whole: the pool is made and ended by its own
// functions, and what start-up and tests set outlives it.
struct ThrState {
    std::unique_ptr<ThrPoolThread[]> globalPool;
    std::atomic<int> iGlobalPoolSize{0};  // workers running; read by the workers too
    // How long a waiter spins on an event before it blocks. The pool sets it: a hand-off
    // between running threads then costs no wake-up, while an over-subscribed pool never spins.
    std::atomic<int> mSpinMicros{0};
    std::atomic<int> iReadingThreads{0};  // workers that read frames (thrSetReadingThreads)
    bool m_bPollStart = false;            // workers poll a flag for work instead of an event
    bool m_bPollDone = false;             // and report it done by a flag
    int m_iStack = 0;
    std::string gCgroupRoot = "/sys/fs/cgroup";  // under gCgroupRootLock

    ThrState() = default;
    ThrState(const ThrState&) = delete;
    ThrState& operator=(const ThrState&) = delete;
    // A pool still running at the process's end is left to it, as its workers may still wait
    // on the events its slots hold.
    ~ThrState() {
        if (iGlobalPoolSize.load() > 0) (void)globalPool.release();
    }
};

ThrState s_thr;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void* linuxThreadEntry(void* p) {
    // the thread's own copy; thrCreate handed the record over through pthread_create
    const LinuxStartRoutine start =
        *std::unique_ptr<LinuxStartRoutine>(static_cast<LinuxStartRoutine*>(p));
    start.m_func(start.m_args);
    return nullptr;
}

// The key of each pool thread's index, made once under gIndexOnce for the process and never
// made again, so outside the record.
PER_THREAD gIndex;
pthread_once_t gIndexOnce = PTHREAD_ONCE_INIT;
int gIndexStatus = -1;

int thrInitPerThreadData(PER_THREAD* key) {
    return pthread_key_create(key, nullptr);
}

void makeIndexKey() {
    gIndexStatus = thrInitPerThreadData(&gIndex);
}

std::mutex gCgroupRootLock;  // of s_thr.gCgroupRoot, which tests set while threads may read it

// The processors in this process's affinity mask, 0 when the system gives none. The set is
// sized at run time, so a machine with more processors than a fixed cpu_set_t holds counts all.
int affinityProcessors() {
    for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
        // EINVAL: the kernel's mask is wider than the set
        if (err != EINVAL) return 0;
    }
    return 0;
}

std::string readSmallFile(const std::string& name) {
    std::ifstream f(name);
    std::string text;
    if (f) std::getline(f, text);
    return text;
}

// This process's control group below the mount of the hierarchy: the path of the line of
// /proc/self/cgroup whose controllers are `ctl` ("" for the unified hierarchy).
std::string ownCgroupPath(const std::string& ctl) {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string list = line.substr(a + 1, b - a - 1);
        bool match = list == ctl;
        for (size_t p = 0; !match && !ctl.empty() && p <= list.size();) {
            const size_t q = std::min(list.find(',', p), list.size());
            match = list.compare(p, q - p, ctl) == 0;
            p = q + 1;
        }
        if (match) return line.substr(b + 1);
    }
    return "";
}

// The smallest limit set on the folder of `path` below `mount` or on any folder above it;
// `limitAt` gives a folder's limit, 0 for none. A path the mount does not hold (another
// namespace) leaves the mount's own folder.
template <class F>
int smallestLimitUpFrom(const std::string& mount, std::string path, F limitAt) {
    int best = 0;
    for (;;) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        const int n = limitAt(mount + path);
        if (n > 0 && (best == 0 || n < best)) best = n;
        if (path.empty()) return best;
        path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
}

// The processors the control groups' quota of CPU time allows, 0 when none is set.
int cgroupProcessors(const std::string& root) {
    const int v2 = smallestLimitUpFrom(root, ownCgroupPath(""), [](const std::string& dir) {
        return thrCpuMaxProcessors(readSmallFile(dir + "/cpu.max"));
    });
    if (v2 > 0) return v2;
    const std::string own = ownCgroupPath("cpu");
    for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        const int v1 = smallestLimitUpFrom(root + mount, own, [](const std::string& dir) {
            return thrCpuMaxProcessors(readSmallFile(dir + "/cpu.cfs_quota_us") + " " +
                                       readSmallFile(dir + "/cpu.cfs_period_us"));
        });
        if (v1 > 0) return v1;
    }
    return 0;
}

void setPoolIndex(int id) {
    if (gIndexStatus == 0)
        pthread_setspecific(gIndex, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
}

}  // namespace

// Mutexes

// A mutex or an event is the caller's untyped handle from its create to its destroy.
void thrCreateMutex(void** pMutex) {
    std::unique_ptr<pthread_mutex_t> m(new (std::nothrow) pthread_mutex_t);
    if (m && pthread_mutex_init(m.get(), nullptr) != 0) m.reset();
    *pMutex = m.release();
}

int thrDestroyMutex(void* mutex) {
    if (!mutex) return 0;
    const std::unique_ptr<pthread_mutex_t> m(static_cast<pthread_mutex_t*>(mutex));
    pthread_mutex_destroy(m.get());
    return 0;
}

void thrLockMutex(void* mutex) {
    if (mutex) pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
}

void thrUnlockMutex(void* mutex) {
    if (mutex) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

// Events

void thrCreateEvent(void** pEvent) {
    *pEvent = nullptr;
    std::unique_ptr<LinuxEvent> e(new (std::nothrow) LinuxEvent);
    if (!e) return;
    if (pthread_mutex_init(&e->m_mutex, nullptr) != 0) return;
    if (pthread_cond_init(&e->m_cond, nullptr) != 0) {
        pthread_mutex_destroy(&e->m_mutex);
        return;
    }
    *pEvent = e.release();
}

int thrDestroyEvent(void* event) {
    if (!event) return 0;
    const std::unique_ptr<LinuxEvent> e(static_cast<LinuxEvent*>(event));
    pthread_cond_destroy(&e->m_cond);
    pthread_mutex_destroy(&e->m_mutex);
    return 0;
}

bool thrRaiseEvent(void* event) {
    if (!event) return false;
    auto* e = static_cast<LinuxEvent*>(event);
    pthread_mutex_lock(&e->m_mutex);
    pthread_cond_signal(&e->m_cond);
    e->m_state.store(true, std::memory_order_release);
    pthread_mutex_unlock(&e->m_mutex);
    return true;
}

bool thrLowerEvent(void* event) {
    if (!event) return false;
    auto* e = static_cast<LinuxEvent*>(event);
    pthread_mutex_lock(&e->m_mutex);
    e->m_state.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&e->m_mutex);
    return true;
}

bool thrWaitAndResetEvent(void* event) {
    if (!event) return false;
    auto* e = static_cast<LinuxEvent*>(event);
    const int spin = s_thr.mSpinMicros.load(std::memory_order_relaxed);
    if (spin > 0) {
        // Spin on the state first: a hand-off between running threads then costs no
        // wake-up. After the first few microseconds the spinner yields, so that on a busy
        // machine it gives its processor to threads with work.
        const auto t0 = std::chrono::steady_clock::now();
        const auto yieldFrom = t0 + std::chrono::microseconds(spin / 8);
        const auto until = t0 + std::chrono::microseconds(spin);
        bool yielding = false;
        for (unsigned k = 1;; ++k) {
            // Taken without the mutex: the raiser may still hold it, and a spinner that
            // blocked on it would have to be woken after all.
            bool raised = true;
            if (e->m_state.load(std::memory_order_relaxed) &&
                e->m_state.compare_exchange_strong(raised, false, std::memory_order_acquire))
                return true;
            if (yielding) {
                sched_yield();
            } else {
                cpuRelax();
            }
            if ((k & 31) == 0 || yielding) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= until) break;
                yielding = now >= yieldFrom;
            }
        }
    }
    pthread_mutex_lock(&e->m_mutex);
    while (!e->m_state.load(std::memory_order_relaxed)) pthread_cond_wait(&e->m_cond, &e->m_mutex);
    e->m_state.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&e->m_mutex);
    return true;
}

ThrEvent::ThrEvent() {
    thrCreateEvent(&m_id);
    m_bErrCreate = m_id == nullptr;
}

ThrEvent::~ThrEvent() {
    thrDestroyEvent(m_id);
}

// Threads

bool thrCreate(PTHREADFUNC f, int /*iStack*/, void* args) {
    std::unique_ptr<LinuxStartRoutine> start(new (std::nothrow) LinuxStartRoutine{f, args});
    if (!start) return false;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, linuxThreadEntry, start.get()) != 0) return false;
    (void)start.release();  // the new thread's from here: linuxThreadEntry frees it
    // Nobody joins these threads; detached, they give back their resources when they end.
    pthread_detach(tid);
    return true;
}

int thrCpuMaxProcessors(const std::string& text) {
    // "quota period" in microseconds; a quota of "max" (or -1, as the older hierarchy
    // writes it) sets no limit
    std::istringstream in(text);
    long long quota = 0, period = 0;
    std::string more;
    if (!(in >> quota >> period) || (in >> more)) return 0;
    if (quota <= 0 || period <= 0) return 0;
    const long long n = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::min<long long>(n, 1 << 20));
}

void thrSetCgroupRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(gCgroupRootLock);
    s_thr.gCgroupRoot = root;
}

int thrGetNumLogicalProcessors() {
    int n = affinityProcessors();
    if (n <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online <= 0 ? 1 : static_cast<int>(std::min<long>(online, 1 << 20));
    }
    std::string root;
    {
        std::lock_guard<std::mutex> lock(gCgroupRootLock);
        root = s_thr.gCgroupRoot;
    }
    const int quota = cgroupProcessors(root);
    if (quota > 0) n = std::min(n, quota);
    return std::max(n, 1);
}

// Worker pool

bool ThrPoolThread::isPollStart() {
    return s_thr.m_bPollStart;
}

bool ThrPoolThread::isPollDone() {
    return s_thr.m_bPollDone;
}

void ThrPoolThread::setPollStart(bool b) {
    s_thr.m_bPollStart = b;
}

void ThrPoolThread::setPollDone(bool b) {
    s_thr.m_bPollDone = b;
}

void ThrPoolThread::setStackSize(int iStack) {
    s_thr.m_iStack = iStack;
}

void thrDefaultFunction(void*) {}

ThrPoolThread::ThrPoolThread() = default;

void ThrPoolThread::setError(bool bError, const char* text) {
    m_bException = bError;
    std::snprintf(m_cErrorText, sizeof m_cErrorText, "%s", text ? text : "");
}

void ThrPoolThread::pollStart() {
    while (!m_bStart.load(std::memory_order_acquire)) timSuspend(0);
    clearStart();
}

void ThrPoolThread::pollDone() {
    while (!m_bDone.load(std::memory_order_acquire)) timSuspend(0);
}

void ThrPoolThread::runTask(PTHREADFUNC f, void* args) {
    clearTerm();
    clearExit();
    clearDone();
    m_bStart.store(false, std::memory_order_relaxed);
    if (!s_thr.m_bPollDone) lowerDone();
    m_func = f;
    m_args = args;
    if (s_thr.m_bPollStart)
        setStart();
    else
        raiseStart();
}

void ThrPoolThread::waitForTaskCompletion() {
    if (s_thr.m_bPollDone)
        pollDone();
    else
        waitAndResetDone();
}

void ThrPoolThread::term() {
    setExit();
    if (s_thr.m_bPollStart)
        setStart();
    else
        raiseStart();
}

void ThrPoolThread::pollTerm() {
    while (!isTerm()) timSuspend(0);
}

bool ThrPoolThread::spawn() {
    return thrCreate(thrPoolWrapper, s_thr.m_iStack, this);
}

void ThrPoolThread::execute() {
    clearError();
    try {
        m_func(m_args);
    } catch (const std::exception& e) {
        // XCErr is a standard exception too; its what() is the composed text.
        char text[256];
        std::snprintf(text, sizeof text, "Exception in thread %d: %s", m_id, e.what());
        setError(true, text);
        m_error = std::current_exception();
    } catch (...) {
        char text[256];
        std::snprintf(text, sizeof text, "Unknown exception in thread %d: ", m_id);
        setError(true, text);
        m_error = std::current_exception();
    }
}

void thrPoolWrapper(void* p) {
    auto* slot = static_cast<ThrPoolThread*>(p);
    setPoolIndex(slot->m_id);
    for (;;) {
        if (s_thr.m_bPollStart) {
            slot->pollStart();
        } else if (!slot->waitAndResetStart()) {
            // No start event: end instead of spinning on a wait that never blocks.
            slot->setTerm();
            return;
        }
        if (slot->isExit()) {
            slot->setTerm();  // last touch of the slot: the terminator frees it after this
            return;
        }
        slot->execute();
        if (s_thr.m_bPollDone)
            slot->setDone();
        else
            slot->raiseDone();
    }
}

bool thrCreateGlobalThreadPool(int nThreads, bool bPollStart, bool bPollDone) {
    if (nThreads < 1 || nThreads > 1025) throw ThrErrNThreads(__LINE__);
    if (s_thr.globalPool) thrTerminateGlobalThreadPool();

    auto made = std::make_unique<ThrPoolThread[]>(static_cast<size_t>(nThreads));
    for (int j = 0; j < nThreads; ++j) {
        if (made[j].m_evstart.m_bErrCreate || made[j].m_evdone.m_bErrCreate)
            throw ThrErrEvent(__LINE__, std::to_string(j + 1));
    }
    pthread_once(&gIndexOnce, makeIndexKey);
    setPoolIndex(0);

    s_thr.globalPool = std::move(made);
    ThrPoolThread* slots = s_thr.globalPool.get();
    s_thr.iGlobalPoolSize.store(0);
    ThrPoolThread::setPollStart(bPollStart);
    ThrPoolThread::setPollDone(bPollDone);
    // Spinning briefly before blocking pays only while every thread, the calling one and each
    // worker, has a processor of its own; on fewer processors (or a narrower affinity) a
    // spinner takes the processor from a thread with work, so they block at once. Three
    // milliseconds span the serial work between the sliced parts of a frame step (reading and
    // decoding the next frame of a large detector takes more than one), so the workers start
    // the next part at once instead of each being woken: on a virtual machine a wake-up can
    // cost more than the part itself.
    s_thr.mSpinMicros.store(nThreads + 1 <= thrGetNumLogicalProcessors() ? 3000 : 0);

    for (int j = 0; j < nThreads; ++j) {
        slots[j].setID(j + 1);
        if (!slots[j].spawn()) {
            thrTerminateGlobalThreadPool();
            return false;
        }
        s_thr.iGlobalPoolSize.fetch_add(1);
    }
    return true;
}

void thrTerminateGlobalThreadPool() {
    const int n = s_thr.iGlobalPoolSize.load();
    for (int j = n - 1; j >= 0; --j) {
        ThrPoolThread& slot = s_thr.globalPool[j];
        slot.term();
        slot.pollTerm();
        slot.lowerDone();
        slot.lowerStart();
    }
    s_thr.iGlobalPoolSize.store(0);
    s_thr.globalPool.reset();  // destroys each slot's done event, then its start event
    s_thr.mSpinMicros.store(0);
}

int thrGetGlobalPoolSize() {
    return s_thr.iGlobalPoolSize.load(std::memory_order_relaxed);
}

void thrSetReadingThreads(int n) {
    s_thr.iReadingThreads.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}

int thrGetComputingThreads() {
    const int n = thrGetGlobalPoolSize() - s_thr.iReadingThreads.load(std::memory_order_relaxed);
    return n < 0 ? 1 : n + 1;
}

ThrPoolThread* thrGlobalThreadPool(int i) {
    if (i < 0 || i >= thrGetGlobalPoolSize()) return nullptr;
    return &s_thr.globalPool[i];
}

void thrRunTaskInPool(int i, PTHREADFUNC f, void* args) {
    if (ThrPoolThread* slot = thrGlobalThreadPool(i)) slot->runTask(f, args);
}

void thrWaitForTasksInPool(int i, int n) {
    for (int j = i + n - 1; j >= i; --j)
        if (ThrPoolThread* slot = thrGlobalThreadPool(j)) slot->waitForTaskCompletion();
}

void thrAwaitFlag(const std::atomic<bool>& flag) {
    constexpr int kSpins = 4096;
    int spins = 0;
    while (!flag.load(std::memory_order_acquire)) {
        if (spins < kSpins) {
            ++spins;
            cpuRelax();
        } else {
            sched_yield();
        }
    }
}

void thrRethrowPoolThreadError(int i) {
    const ThrPoolThread* slot = thrGlobalThreadPool(i);
    if (slot != nullptr && slot->error()) std::rethrow_exception(slot->error());
}

bool thrGetPoolThreadError(int i, const char** errstr) {
    ThrPoolThread* slot = thrGlobalThreadPool(i);
    if (!slot || !slot->isError()) return false;
    if (errstr) *errstr = slot->errorText();
    return true;
}

const std::vector<int>& ThrSliceBalance::split(int n, int count) {
    count = std::max(count, 1);
    if (static_cast<int>(m_speed.size()) != count) {
        m_share.clear();
        m_speed.assign(static_cast<size_t>(count), 0.0);
    }
    std::fill(m_speed.begin(), m_speed.end(), 0.0);
    m_starts.assign(static_cast<size_t>(count) + 1, n);
    m_starts[0] = 0;
    double cum = 0.0;
    for (int j = 1; j < count; ++j) {
        int at = thrEvenSliceStart(n, j, count);
        if (!m_share.empty()) {
            cum += m_share[static_cast<size_t>(j - 1)];
            at = static_cast<int>(std::lround(cum * n));
        }
        // at least one row for each slice that the rows can give one
        const int lo = std::min(m_starts[static_cast<size_t>(j) - 1] + 1, n);
        const int hi = std::max(n - (count - j), lo);
        m_starts[static_cast<size_t>(j)] = std::clamp(at, lo, hi);
    }
    return m_starts;
}

void ThrSliceBalance::record(int j, double seconds) {
    if (j < 0 || j >= static_cast<int>(m_speed.size()) ||
        j + 1 >= static_cast<int>(m_starts.size()))
        return;
    const int rows = m_starts[static_cast<size_t>(j) + 1] - m_starts[static_cast<size_t>(j)];
    m_speed[static_cast<size_t>(j)] = rows > 0 && seconds > 0.0 ? rows / seconds : 0.0;
}

void ThrSliceBalance::endPass() {
    // Smoothed over a few passes: one pass's time also holds interrupts and cache misses.
    constexpr double kWeight = 0.25;
    double sum = 0.0;
    for (double v : m_speed) {
        if (!(v > 0.0) || !std::isfinite(v)) return;  // a slice without rows or time
        sum += v;
    }
    if (!(sum > 0.0) || !std::isfinite(sum)) return;
    if (m_share.size() != m_speed.size()) {
        m_share.assign(m_speed.size(), 0.0);
        for (size_t j = 0; j < m_speed.size(); ++j) m_share[j] = m_speed[j] / sum;
        return;
    }
    for (size_t j = 0; j < m_speed.size(); ++j)
        m_share[j] = (1.0 - kWeight) * m_share[j] + kWeight * (m_speed[j] / sum);
}

void ThrSliceBalance::setShares(const std::vector<double>& shares) {
    double sum = 0.0;
    for (double v : shares) sum += v > 0.0 && std::isfinite(v) ? v : 0.0;
    m_speed.assign(shares.size(), 0.0);
    m_share.clear();
    if (!(sum > 0.0)) return;
    for (double v : shares) m_share.push_back(v > 0.0 && std::isfinite(v) ? v / sum : 0.0);
}

void ThrSliceBalance::timedEntry(void* slice) {
    auto* t = static_cast<TimedSlice*>(slice);
    const ThrSliceClock clock;
    t->f(t->args);
    t->seconds = clock.seconds();
}

void ThrSliceBalance::runTimed() {
    const int count = static_cast<int>(m_timed.size());
    thrRunOnSlices(&timedEntry, m_timed.data(), count);
    for (int k = 0; k < count; ++k) record(k, m_timed[static_cast<size_t>(k)].seconds);
    endPass();
}

int thrSliceStarts(int n, int count, ThrSliceRule rule, std::vector<int>* starts) {
    starts->clear();
    if (n <= 0 || count <= 0) {
        starts->push_back(0);
        return 0;
    }
    if (rule == ThrSliceRule::Even) {
        for (int j = 0; j <= count; ++j) starts->push_back(thrEvenSliceStart(n, j, count));
        return count;
    }
    const int len = (n + count - 1) / count;
    for (int k = 0; k < count && k * len < n; ++k) starts->push_back(k * len);
    const int slices = static_cast<int>(starts->size());
    starts->push_back(n);
    return slices;
}

int thrGetCurrentPoolThreadID() {
    if (thrGetGlobalPoolSize() == 0 || gIndexStatus != 0) return 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(gIndex)));
}

}  // namespace xrayc
