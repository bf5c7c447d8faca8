// Threads of the in-house library: mutexes and their scoped lock, events (binary flags one
// thread raises and another waits for), detached threads, and the one process-wide pool of
// worker threads with the one way of slicing work over it (a rule or the threads' speeds for
// the starts, thrRunSlices or ThrSliceBalance::run for the pass).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace xrayc {

typedef void (*PTHREADFUNC)(void*);

// Mutex handles; a null handle means no locking.
void thrCreateMutex(void** pMutex);
int thrDestroyMutex(void* mutex);
void thrLockMutex(void* mutex);
void thrUnlockMutex(void* mutex);
// Holds a mutex handle for one scope, so that an error passing through releases it.
class ThrMutexLock {
  public:
    explicit ThrMutexLock(void* mutex) : m_mutex(mutex) { thrLockMutex(m_mutex); }
    ~ThrMutexLock() { thrUnlockMutex(m_mutex); }
    ThrMutexLock(const ThrMutexLock&) = delete;
    ThrMutexLock& operator=(const ThrMutexLock&) = delete;

  private:
    void* m_mutex;
};

// Event handles; a null handle leaves the handle null when the event could not be made.
void thrCreateEvent(void** pEvent);
int thrDestroyEvent(void* event);
bool thrRaiseEvent(void* event);
bool thrLowerEvent(void* event);
bool thrWaitAndResetEvent(void* event);

bool thrCreate(PTHREADFUNC f, int iStack, void* args);
// The processors this process may use: those of its affinity mask, fewer where a control
// group's quota of CPU time allows fewer (rounded up); at least 1.
int thrGetNumLogicalProcessors();
// The processors a quota text "quota period" (cpu.max) allows, rounded up; 0 when it sets no
// limit ("max", -1) or does not read as two numbers.
int thrCpuMaxProcessors(const std::string& text);
// Where the control-group hierarchies are mounted ("/sys/fs/cgroup"); tests point it elsewhere.
void thrSetCgroupRoot(const std::string& root);

class ThrEvent {
  public:
    ThrEvent();
    ~ThrEvent();
    ThrEvent(const ThrEvent&) = delete;
    ThrEvent& operator=(const ThrEvent&) = delete;

    bool raise() { return thrRaiseEvent(m_id); }
    bool lower() { return thrLowerEvent(m_id); }
    bool wait() { return thrWaitAndResetEvent(m_id); }

    void* m_id = nullptr;
    bool m_bErrCreate = false;
    bool m_bPad1 = false;
};

void thrDefaultFunction(void* args);
void thrPoolWrapper(void* slot);

// One worker of the pool. Aligned to a cache line so that neighbouring workers' flags do
// not share one.
class alignas(64) ThrPoolThread {
  public:
    ThrPoolThread();
    ThrPoolThread(const ThrPoolThread&) = delete;
    ThrPoolThread& operator=(const ThrPoolThread&) = delete;

    void runTask(PTHREADFUNC f, void* args);
    void waitForTaskCompletion();
    void term();
    void pollTerm();
    bool spawn();
    void execute();

    int getID() const { return m_id; }
    void setID(int id) { m_id = id; }

    bool raiseStart() { return m_evstart.raise(); }
    bool lowerStart() { return m_evstart.lower(); }
    bool waitAndResetStart() { return m_evstart.wait(); }
    bool raiseDone() { return m_evdone.raise(); }
    bool lowerDone() { return m_evdone.lower(); }
    bool waitAndResetDone() { return m_evdone.wait(); }
    void pollStart();
    void pollDone();

    void setStart() { m_bStart.store(true, std::memory_order_release); }
    void clearStart() { m_bStart.store(false, std::memory_order_release); }
    void setDone() { m_bDone.store(true, std::memory_order_release); }
    void clearDone() { m_bDone.store(false, std::memory_order_release); }
    void setExit() { m_bExit.store(true, std::memory_order_release); }
    void clearExit() { m_bExit.store(false, std::memory_order_release); }
    void setTerm() { m_bTerminated.store(true, std::memory_order_release); }
    void clearTerm() { m_bTerminated.store(false, std::memory_order_release); }
    void setError(bool bError, const char* text);
    void clearError() {
        m_bException = false;
        m_error = nullptr;
    }
    bool isExit() const { return m_bExit.load(std::memory_order_acquire); }
    bool isTerm() const { return m_bTerminated.load(std::memory_order_acquire); }
    bool isError() const { return m_bException; }
    const char* errorText() const { return m_cErrorText; }
    const std::exception_ptr& error() const { return m_error; }

    // How every worker of the pool waits for work and reports it done, and its stack size: kept
    // in thr_lib's state.
    static bool isPollStart();
    static bool isPollDone();
    static void setPollStart(bool b);
    static void setPollDone(bool b);
    static void setStackSize(int iStack);

    ThrEvent m_evstart;
    ThrEvent m_evdone;
    PTHREADFUNC m_func = thrDefaultFunction;
    void* m_args = nullptr;
    int m_id = 0;
    std::atomic<bool> m_bStart{false};
    std::atomic<bool> m_bTerminated{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bExit{false};
    bool m_bException = false;
    char m_cErrorText[256] = {};
    std::exception_ptr m_error;  // what the last task raised, to be raised again by its caller
};

bool thrCreateGlobalThreadPool(int nThreads, bool bPollStart, bool bPollDone);
void thrTerminateGlobalThreadPool();
int thrGetGlobalPoolSize();
ThrPoolThread* thrGlobalThreadPool(int i);
void thrRunTaskInPool(int i, PTHREADFUNC f, void* args);
void thrWaitForTasksInPool(int i, int n);
// Raises again what pool worker i's last task raised, if it raised anything.
void thrRethrowPoolThreadError(int i);
// Runs f on items[0] on the calling thread and on items[k] on pool worker k - 1, then waits for
// the workers: one pass of count slices. What a slice raised (the first, in slice order) is raised
// once every slice has finished, since the workers use the items until then.
template <class Item>
void thrRunOnSlices(PTHREADFUNC f, Item* items, int count) {
    for (int k = 1; k < count; ++k) thrRunTaskInPool(k - 1, f, &items[k]);
    std::exception_ptr own;
    if (count > 0) {
        try {
            f(&items[0]);
        } catch (...) {
            own = std::current_exception();
        }
    }
    thrWaitForTasksInPool(0, count - 1);
    if (own) std::rethrow_exception(own);
    for (int k = 1; k < count; ++k) thrRethrowPoolThreadError(k - 1);
}
// Where slice j of count even slices of n items starts (j = count: n); the slices' lengths
// are at most one apart, so that every slice has an item once n >= count.
inline int thrEvenSliceStart(int n, int j, int count) {
    return static_cast<int>(static_cast<long long>(n) * j / count);
}
// Splits rows over the slices of a pass in proportion to how fast each slice's thread went in
// the passes before. The host can run one processor a fifth or a third slower than the others
// for a whole run, and with even slices every pass would wait for it. Only for work whose result
// does not depend on where the slices start.
class ThrSliceBalance {
  public:
    // The starts of count slices of n rows (count + 1 of them, the last n): even until every
    // slice has been timed, then in proportion to the slices' recent speeds. Every slice keeps
    // at least one row once n >= count. They hold until the next split.
    const std::vector<int>& split(int n, int count);
    // Slice j's time for its rows in the pass last split.
    void record(int j, double seconds);
    // After every slice of the pass has finished: the pass's speeds join the recent ones.
    void endPass();
    // Sets the slices' shares (normalised), as if recent passes had measured them; without a
    // positive finite share (none given, say) the slices are even again.
    void setShares(const std::vector<double>& shares);
    // One pass of n rows in count slices: split, then as thrRunSlices over those starts, with
    // every slice timed; the times join the recent speeds (record, endPass).
    template <class Item, class Fill>
    void run(PTHREADFUNC f, Item* items, int n, int count, Fill&& fill) {
        const std::vector<int>& starts = split(n, count);
        const int slices = static_cast<int>(starts.size()) - 1;
        m_timed.resize(static_cast<size_t>(slices));
        for (int k = 0; k < slices; ++k) {
            fill(k, starts[static_cast<size_t>(k)], starts[static_cast<size_t>(k) + 1]);
            m_timed[static_cast<size_t>(k)] = TimedSlice{f, &items[k], 0.0};
        }
        runTimed();
    }

  private:
    struct alignas(64) TimedSlice {
        PTHREADFUNC f;
        void* args;
        double seconds;
    };
    static void timedEntry(void* slice);
    void runTimed();

    std::vector<double> m_share;      // of the rows, per slice, summing to 1; empty: even
    std::vector<double> m_speed;      // rows per second of each slice in the current pass
    std::vector<int> m_starts;        // of the current pass's slices
    std::vector<TimedSlice> m_timed;  // the slices of the pass run
};

// The time a slice takes, for a ThrSliceBalance: started where it is made.
class ThrSliceClock {
  public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
    }

  private:
    std::chrono::steady_clock::time_point m_t0 = std::chrono::steady_clock::now();
};

// How the n items of a pass are cut into slices, for thrSliceStarts.
enum class ThrSliceRule {
    Even,    // count slices, their lengths at most one apart (thrEvenSliceStart)
    Chunks,  // ceil(n / count) items each from the first on: as many slices as get an item
};
// The starts of the slices of n items cut by rule into at most count slices, into *starts (one
// more than the slices, the last n); returns the number of slices, 0 when n or count is not
// positive.
int thrSliceStarts(int n, int count, ThrSliceRule rule, std::vector<int>* starts);
// One pass of sliced work: fill(k, starts[k], starts[k + 1]) sets up items[k] for each slice k of
// count, then f runs on the items as thrRunOnSlices runs them. The starts come from
// thrSliceStarts; ThrSliceBalance::run is the same pass with starts that follow the threads'
// speeds.
template <class Item, class Fill>
void thrRunSlices(PTHREADFUNC f, Item* items, const int* starts, int count, Fill&& fill) {
    for (int k = 0; k < count; ++k) fill(k, starts[k], starts[k + 1]);
    thrRunOnSlices(f, items, count);
}

// Waits until flag is set by another slice of the same pass: spins a little, then yields its
// processor. Only for waits on slices that are running, never on work not yet handed out.
void thrAwaitFlag(const std::atomic<bool>& flag);

bool thrGetPoolThreadError(int i, const char** errstr);
int thrGetCurrentPoolThreadID();
// How many of the global pool's workers read frames rather than compute (0 or 1, set by
// start-up after the pool is made). The reading worker is the last one.
void thrSetReadingThreads(int n);
// Threads that compute, the calling main thread included: the pool's workers less the
// reading one, plus one. Per-thread tables and slices are sized from this, never from a
// processor count.
int thrGetComputingThreads();

}  // namespace xrayc
