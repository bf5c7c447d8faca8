#include "xrayc/thr_lib.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/xrayc/ends_within.h"
#include "xrayc/err_lib.h"

// Failure injection for event creation: the event module allocates with the non-throwing
// form of new, so the test program's replacement of that form can refuse one allocation.
namespace {
std::atomic<int> gFailNothrowIn{0};  // 0: never; k: the k-th allocation from now fails
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    int k = gFailNothrowIn.load();
    while (k > 0 && !gFailNothrowIn.compare_exchange_weak(k, k - 1)) {
    }
    if (k == 1) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using namespace std::chrono_literals;

TEST(ThrMutex, NullHandleDoesNothing) {
    xrayc::thrLockMutex(nullptr);
    xrayc::thrUnlockMutex(nullptr);
    EXPECT_EQ(xrayc::thrDestroyMutex(nullptr), 0);
}

TEST(ThrMutex, ExcludesOtherThreads) {
    void* m = nullptr;
    xrayc::thrCreateMutex(&m);
    ASSERT_NE(m, nullptr);
    long counter = 0;  // plain on purpose: only the mutex keeps the increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                xrayc::thrLockMutex(m);
                ++counter;
                xrayc::thrUnlockMutex(m);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(xrayc::thrDestroyMutex(m), 0);
}

// The lock is let go at the end of its scope, also when an error passes through it: every
// thread still gets it after the ones that failed inside it, and the counts stay whole.
TEST(ThrMutexLock, HoldsForItsScopeAndLetsGoWhenAnErrorPasses) {
    void* m = nullptr;
    xrayc::thrCreateMutex(&m);
    ASSERT_NE(m, nullptr);
    long counter = 0;  // plain on purpose: only the lock keeps the increments whole
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 5000; ++k) {
                try {
                    const xrayc::ThrMutexLock hold(m);
                    ++counter;
                    if (k % 100 == 0) throw std::runtime_error("failed inside the lock");
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 4 * 5000);
    EXPECT_EQ(failures.load(), 4 * 50);
    { const xrayc::ThrMutexLock none(nullptr); }  // a null handle holds nothing
    EXPECT_EQ(xrayc::thrDestroyMutex(m), 0);
}

// Whether a wait on ev passes before the event is raised again. A wait expected to pass is
// given the whole patience; one expected to block is given 60 ms from the moment its thread
// runs, which a passing wait needs only microseconds of.
bool waitPasses(void* ev, bool expected) {
    std::atomic<bool> started{false}, passed{false};
    std::thread th([&] {
        started = true;
        xrayc::thrWaitAndResetEvent(ev);
        passed = true;
    });
    if (expected) {
        testutil::pollUntil([&] { return passed.load(); }, 1ms);
    } else {
        testutil::pollUntil([&] { return started.load(); }, 1ms);
        std::this_thread::sleep_for(60ms);
    }
    const bool early = passed.load();
    if (!early) xrayc::thrRaiseEvent(ev);  // let the waiter go
    th.join();
    return early;
}

// Raises, lowers and waits on a fresh event behave as one binary flag's.
void expectBinaryFlag() {
    void* ev = nullptr;
    xrayc::thrCreateEvent(&ev);
    ASSERT_NE(ev, nullptr);
    EXPECT_FALSE(waitPasses(ev, false));  // created lowered

    EXPECT_TRUE(xrayc::thrRaiseEvent(ev));
    EXPECT_TRUE(xrayc::thrRaiseEvent(ev));
    EXPECT_TRUE(waitPasses(ev, true));    // two raises let one wait pass ...
    EXPECT_FALSE(waitPasses(ev, false));  // ... and the next one blocks

    xrayc::thrRaiseEvent(ev);
    EXPECT_TRUE(xrayc::thrLowerEvent(ev));
    EXPECT_FALSE(waitPasses(ev, false));
    EXPECT_EQ(xrayc::thrDestroyEvent(ev), 0);
}

TEST(ThrEvent, IsABinaryFlag) {
    expectBinaryFlag();
}

TEST(ThrEvent, NullHandleReportsFalse) {
    EXPECT_FALSE(xrayc::thrRaiseEvent(nullptr));
    EXPECT_FALSE(xrayc::thrLowerEvent(nullptr));
    EXPECT_FALSE(xrayc::thrWaitAndResetEvent(nullptr));
    EXPECT_EQ(xrayc::thrDestroyEvent(nullptr), 0);
}

TEST(ThrEvent, ObjectForwardsToTheHandle) {
    xrayc::ThrEvent ev;
    EXPECT_FALSE(ev.m_bErrCreate);
    EXPECT_TRUE(ev.raise());
    EXPECT_TRUE(ev.wait());
    EXPECT_TRUE(ev.raise());
    EXPECT_TRUE(ev.lower());
    EXPECT_FALSE(waitPasses(ev.m_id, false));
}

TEST(ThrCreate, RunsTheFunctionOnANewThread) {
    struct Arg {
        std::atomic<bool> ran{false};
        std::thread::id id;
    } arg;
    ASSERT_TRUE(xrayc::thrCreate(
        [](void* p) {
            auto* a = static_cast<Arg*>(p);
            a->id = std::this_thread::get_id();
            a->ran.store(true);
        },
        0, &arg));
    ASSERT_TRUE(testutil::pollUntil([&] { return arg.ran.load(); }, 2ms));
    EXPECT_NE(arg.id, std::this_thread::get_id());
}

TEST(ThrCreate, CountsAtLeastOneProcessor) {
    EXPECT_GE(xrayc::thrGetNumLogicalProcessors(), 1);
}

// The processors of the calling thread's mask, and the first `keep` of them.
int maskCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

cpu_set_t firstOfMask(int keep) {
    cpu_set_t set, some;
    CPU_ZERO(&set);
    CPU_ZERO(&some);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE && keep > 0; ++c)
        if (CPU_ISSET(c, &set)) CPU_SET(c, &some), --keep;
    return some;
}

// Control groups in a folder of the test's own; the real mount comes back at the end.
class ThrProcessors : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zenta_cgroup_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        xrayc::thrSetCgroupRoot(mRoot.string());
    }
    void TearDown() override {
        xrayc::thrSetCgroupRoot("/sys/fs/cgroup");
        std::filesystem::remove_all(mRoot);
    }
    void put(const std::string& name, const std::string& text) {
        std::filesystem::create_directories((mRoot / name).parent_path());
        std::ofstream(mRoot / name) << text;
    }
    std::filesystem::path mRoot;
};

TEST_F(ThrProcessors, CountsOnlyTheProcessorsOfTheAffinityMask) {
    const int all = maskCount();
    if (all < 2) GTEST_SKIP() << "one processor: no narrower mask to try";
    // the mask of the thread asking is narrowed; the test's own thread keeps its mask
    int narrowed = 0, wide = 0;
    std::thread t([&] {
        cpu_set_t old;
        sched_getaffinity(0, sizeof old, &old);
        const cpu_set_t half = firstOfMask(all / 2);
        if (sched_setaffinity(0, sizeof half, &half) == 0)
            narrowed = xrayc::thrGetNumLogicalProcessors();
        sched_setaffinity(0, sizeof old, &old);
        wide = xrayc::thrGetNumLogicalProcessors();
    });
    t.join();
    EXPECT_EQ(narrowed, all / 2);
    EXPECT_EQ(wide, all);
}

TEST(ThrCpuMax, ReadsTheQuotaRoundedUp) {
    struct Case {
        const char* text;
        int want;  // 0: no limit
    };
    const Case kCases[] = {
        {"max 100000", 0},
        {"150000 100000", 2},
        {"50000 100000", 1},
        {"200000 100000", 2},
        {"200001 100000\n", 3},
        {"1 100000", 1},
        {"-1 100000", 0},
        {"150000 0", 0},
        {"", 0},
        {"150000", 0},
        {"abc 100000", 0},
        {"150000 100000 9", 0},
        {"1.5e5 100000", 0},
        {"99999999999999999999999 100000", 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(xrayc::thrCpuMaxProcessors(c.text), c.want) << c.text;
}

TEST_F(ThrProcessors, AControlGroupQuotaLimitsTheCount) {
    const int all = maskCount();
    ASSERT_GE(all, 1);
    // no limit files at all: the mask alone
    EXPECT_EQ(xrayc::thrGetNumLogicalProcessors(), all);
    struct Case {
        const char* cpuMax;
        int limit;  // 0: none
    };
    const Case kCases[] = {
        {"max 100000", 0}, {"150000 100000", 2}, {"50000 100000", 1}, {"garbage", 0}};
    for (const auto& c : kCases) {
        put("cpu.max", c.cpuMax);
        EXPECT_EQ(xrayc::thrGetNumLogicalProcessors(), c.limit ? std::min(all, c.limit) : all)
            << c.cpuMax;
    }
    std::filesystem::remove(mRoot / "cpu.max");
    // the older hierarchy: quota and period in files of their own, -1 for none
    put("cpu/cpu.cfs_period_us", "100000\n");
    put("cpu/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(xrayc::thrGetNumLogicalProcessors(), all);
    put("cpu/cpu.cfs_quota_us", "50000\n");
    EXPECT_EQ(xrayc::thrGetNumLogicalProcessors(), 1);
}

class ThrPool : public ::testing::Test {
  protected:
    void TearDown() override {
        if (xrayc::thrGetGlobalPoolSize() > 0) xrayc::thrTerminateGlobalThreadPool();
    }
};

struct Slice {
    int k = 0, n = 1;
    long long sum = 0;
    int id = -1;
};

constexpr int kSumTo = 200000;

void sumSlice(void* p) {
    auto* s = static_cast<Slice*>(p);
    long long acc = 0;
    for (int i = s->k; i < kSumTo; i += s->n) acc += i;
    s->sum = acc;
    s->id = xrayc::thrGetCurrentPoolThreadID();
}

// The callers' pattern: slice k to worker k-1, slice 0 on the caller, then wait for all.
void runSliced(int workers, std::vector<Slice>& slices) {
    const int n = workers + 1;
    slices.assign(n, Slice());
    for (int k = 0; k < n; ++k) slices[k].k = k, slices[k].n = n;
    for (int k = 1; k < n; ++k) xrayc::thrRunTaskInPool(k - 1, sumSlice, &slices[k]);
    sumSlice(&slices[0]);
    xrayc::thrWaitForTasksInPool(0, workers);
}

TEST_F(ThrPool, RunsSlicedTasksInEveryMode) {
    struct Mode {
        bool pollStart, pollDone;
    };
    const Mode kModes[] = {{false, false}, {true, true}, {true, false}, {false, true}};
    const long long want = static_cast<long long>(kSumTo) * (kSumTo - 1) / 2;
    for (const auto& m : kModes) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(4, m.pollStart, m.pollDone));
        EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 4);
        for (int round = 0; round < 50; ++round) {
            std::vector<Slice> slices;
            runSliced(4, slices);
            long long total = 0;
            for (int k = 0; k < 5; ++k) {
                total += slices[k].sum;
                EXPECT_EQ(slices[k].id, k) << "slice " << k;  // worker in slot j has index j+1
            }
            ASSERT_EQ(total, want) << m.pollStart << m.pollDone << " round " << round;
        }
        xrayc::thrTerminateGlobalThreadPool();
        EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 0);
        EXPECT_EQ(xrayc::thrGlobalThreadPool(0), nullptr);
    }
}

// A task that notes its worker's processor time when it starts.
struct CpuNote {
    int id = -1;
    double cpu = 0;
};

void noteCpu(void* p) {
    auto* n = static_cast<CpuNote*>(p);
    n->id = xrayc::thrGetCurrentPoolThreadID();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    n->cpu = t.tv_sec + 1e-9 * t.tv_nsec;
}

TEST_F(ThrPool, WorkersBlockWhenThreadsOutnumberTheProcessors) {
    // Held to one processor, a pool of one worker has two threads on it: between tasks the
    // worker must sleep, not spin its milliseconds on every hand-off while the caller is away
    // for one. Its processor time from one task's start to the next is about 1 ms when it
    // spins, some microseconds when it blocks.
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const bool made = xrayc::thrCreateGlobalThreadPool(1, false, false);
    // the worker inherited the narrow mask; the caller may use every processor again
    sched_setaffinity(0, sizeof old, &old);
    ASSERT_TRUE(made);
    const int kRounds = 200;
    double first = 0, last = 0;
    for (int round = 0; round < kRounds; ++round) {
        CpuNote n;
        xrayc::thrRunTaskInPool(0, noteCpu, &n);
        xrayc::thrWaitForTasksInPool(0, 1);
        ASSERT_EQ(n.id, 1);
        (round == 0 ? first : last) = n.cpu;
        usleep(1000);
    }
    EXPECT_LT((last - first) / (kRounds - 1), 250e-6) << "worker seconds per hand-off";
}

TEST_F(ThrPool, EventsStayBinaryFlagsWhileTheirWaitersSpin) {
    // a pool whose threads each have a processor makes waiters spin before they block, and a
    // spinning waiter takes a raised event without its mutex
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(1, false, false));
    expectBinaryFlag();
}

TEST_F(ThrPool, RefusesBadSizes) {
    for (int n : {0, -1, 1026}) {
        try {
            xrayc::thrCreateGlobalThreadPool(n, false, false);
            ADD_FAILURE() << n << " accepted";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), (2047 << 16) | 1) << n;
            EXPECT_EQ(e.getFacility(), "THR");
            const std::string w = e.what();
            const std::string msg =
                " Attempt to allocate global thread pool with too many (or nonpositive number of) "
                "threads";
            EXPECT_EQ(w.rfind("THR:", 0), 0u) << w;
            EXPECT_TRUE(w.size() > msg.size() &&
                        w.compare(w.size() - msg.size(), msg.size(), msg) == 0)
                << w;
        }
        EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 0);
    }
}

TEST_F(ThrPool, StartsTheLimitsOfItsSize) {
    for (int n : {1, 1025}) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(n, false, false)) << n;
        EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), n);
        std::vector<Slice> slices;
        runSliced(n, slices);
        EXPECT_EQ(slices[n].id, n);
        xrayc::thrTerminateGlobalThreadPool();
        EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 0);
    }
}

TEST_F(ThrPool, PoolIndexOfEachThread) {
    auto otherThreadId = [] {
        int id = -1;
        std::thread th([&] { id = xrayc::thrGetCurrentPoolThreadID(); });
        th.join();
        return id;
    };
    EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 0);
    EXPECT_EQ(xrayc::thrGetCurrentPoolThreadID(), 0);
    EXPECT_EQ(otherThreadId(), 0);

    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
    EXPECT_EQ(xrayc::thrGetCurrentPoolThreadID(), 0);
    EXPECT_EQ(otherThreadId(), 0);  // not a pool thread
    Slice s;
    xrayc::thrRunTaskInPool(2, sumSlice, &s);
    xrayc::thrWaitForTasksInPool(2, 1);
    EXPECT_EQ(s.id, 3);
    EXPECT_EQ(xrayc::thrGlobalThreadPool(2)->getID(), 3);
}

TEST_F(ThrPool, IndicesOutsideThePoolAreIgnored) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(2, false, false));
    Slice s;
    xrayc::thrRunTaskInPool(2, sumSlice, &s);
    xrayc::thrRunTaskInPool(-1, sumSlice, &s);
    EXPECT_EQ(s.id, -1);
    const char* text = "untouched";
    EXPECT_FALSE(xrayc::thrGetPoolThreadError(2, &text));
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(xrayc::thrGlobalThreadPool(2), nullptr);
    EXPECT_EQ(xrayc::thrGlobalThreadPool(-1), nullptr);
    xrayc::thrRunTaskInPool(1, sumSlice, &s);
    xrayc::thrWaitForTasksInPool(1, 5);  // 2..5 skipped; returns once worker 1 is done
    EXPECT_EQ(s.id, 2);
}

TEST_F(ThrPool, KeepsTheTextOfAThrowingTask) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(2, false, false));
    const xrayc::XCErr err(2001, 3, "singular matrix", "MTH", 77, 1000000);
    const std::string longText(400, 'x');
    struct Case {
        xrayc::PTHREADFUNC f;
        const void* arg;
        std::string want;
    };
    const Case kCases[] = {
        {[](void* p) { throw *static_cast<const xrayc::XCErr*>(p); }, &err,
         "Exception in thread 1: MTH:77 singular matrix"},
        {[](void* p) { throw std::runtime_error(*static_cast<const std::string*>(p)); }, &longText,
         ("Exception in thread 1: " + longText).substr(0, 255)},
        {[](void*) { throw 42; }, nullptr, "Unknown exception in thread 1: "},
    };
    for (const auto& c : kCases) {
        xrayc::thrRunTaskInPool(0, c.f, const_cast<void*>(c.arg));
        xrayc::thrWaitForTasksInPool(0, 1);
        const char* text = nullptr;
        ASSERT_TRUE(xrayc::thrGetPoolThreadError(0, &text));
        EXPECT_EQ(std::string(text), c.want);
        EXPECT_FALSE(xrayc::thrGetPoolThreadError(1, &text));
    }
    // the old text stays until the worker starts its next task, which clears the flag
    const char* text = nullptr;
    EXPECT_TRUE(xrayc::thrGetPoolThreadError(0, &text));
    Slice s;
    xrayc::thrRunTaskInPool(0, sumSlice, &s);
    xrayc::thrWaitForTasksInPool(0, 1);
    EXPECT_FALSE(xrayc::thrGetPoolThreadError(0, &text));
    EXPECT_EQ(s.id, 1);
}

// What a slice of a pass raises reaches the caller, the first in slice order, and only once
// every slice has finished with the items: also when the calling thread's own slice raised.
TEST_F(ThrPool, WhatASliceRaisesReachesTheCallerAfterEverySliceIsDone) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
    enum Raise { None, OutOfMemory, Other };
    struct Item {
        Raise raise = None;
        std::atomic<bool> done{false};
        static void entry(void* p) {
            auto* it = static_cast<Item*>(p);
            if (it->raise == OutOfMemory) throw std::bad_alloc();
            if (it->raise == Other) throw std::runtime_error("slice failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            it->done = true;
        }
    };
    struct Case {
        const char* what;
        Raise raises[4];
        Raise want;
    };
    const Case kCases[] = {
        {"none", {None, None, None, None}, None},
        {"the caller's slice", {OutOfMemory, None, None, None}, OutOfMemory},
        {"a worker's slice", {None, None, OutOfMemory, None}, OutOfMemory},
        {"two: the first in slice order", {None, Other, None, OutOfMemory}, Other},
    };
    for (const Case& c : kCases) {
        Item items[4];
        for (int k = 0; k < 4; ++k) items[k].raise = c.raises[k];
        Raise got = None;
        try {
            xrayc::thrRunOnSlices(&Item::entry, items, 4);
        } catch (const std::bad_alloc&) {
            got = OutOfMemory;
        } catch (const std::runtime_error&) {
            got = Other;
        }
        EXPECT_EQ(got, c.want) << c.what;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(items[k].done.load(), c.raises[k] == None) << c.what << ", slice " << k;
    }
}

TEST_F(ThrPool, WaitReturnsAfterTheSlowestWorker) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(4, false, false));
    struct Job {
        int ms;
        std::atomic<bool> done{false};
    };
    Job jobs[4];
    const int delays[4] = {40, 5, 80, 0};  // finishing order unlike the waiting order
    for (int j = 0; j < 4; ++j) {
        jobs[j].ms = delays[j];
        xrayc::thrRunTaskInPool(
            j,
            [](void* p) {
                auto* job = static_cast<Job*>(p);
                std::this_thread::sleep_for(std::chrono::milliseconds(job->ms));
                job->done.store(true);
            },
            &jobs[j]);
    }
    xrayc::thrWaitForTasksInPool(0, 4);
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(jobs[j].done.load()) << j;
}

TEST_F(ThrPool, FailedEventCreationIsAThrErrorNotASpinningWorker) {
    gFailNothrowIn.store(4);  // slot 0: start, done; slot 1: start, done <- refused
    try {
        xrayc::thrCreateGlobalThreadPool(3, false, false);
        gFailNothrowIn.store(0);
        FAIL() << "pool created without its events";
    } catch (const xrayc::XCErr& e) {
        gFailNothrowIn.store(0);
        EXPECT_EQ(e.get(), (2047 << 16) | 2);
        EXPECT_EQ(e.getFacility(), "THR");
    }
    EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 0);
    EXPECT_EQ(xrayc::thrGlobalThreadPool(0), nullptr);
    // and a pool can be made afterwards
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
    std::vector<Slice> slices;
    runSliced(3, slices);
    EXPECT_EQ(slices[3].id, 3);
}

TEST_F(ThrPool, CreatingAgainReplacesThePool) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(2, false, false));
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(5, false, false));
    EXPECT_EQ(xrayc::thrGetGlobalPoolSize(), 5);
    std::vector<Slice> slices;
    runSliced(5, slices);
    EXPECT_EQ(slices[5].id, 5);
}

}  // namespace

TEST_F(ThrPool, ComputingThreadsLeaveOutTheReadingWorker) {
    xrayc::thrSetReadingThreads(0);
    EXPECT_EQ(xrayc::thrGetComputingThreads(), 1);  // no pool: the main thread alone
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(4, false, false));
    EXPECT_EQ(xrayc::thrGetComputingThreads(), 5);
    xrayc::thrSetReadingThreads(1);
    EXPECT_EQ(xrayc::thrGetComputingThreads(), 4);
    xrayc::thrTerminateGlobalThreadPool();
    EXPECT_EQ(xrayc::thrGetComputingThreads(), 1);
    xrayc::thrSetReadingThreads(0);
}

namespace {

// Times every slice of the split just made as if slice j ran speed[j] rows per second.
void timePass(xrayc::ThrSliceBalance& b, const std::vector<int>& starts,
              const std::vector<double>& speed) {
    for (size_t j = 0; j + 1 < starts.size(); ++j)
        b.record(static_cast<int>(j), (starts[j + 1] - starts[j]) / speed[j]);
    b.endPass();
}

}  // namespace

TEST(ThrSliceBalance, EvenUntilTimedThenFollowsTheSpeeds) {
    xrayc::ThrSliceBalance b;
    std::vector<int> s = b.split(100, 4);
    EXPECT_EQ(s, (std::vector<int>{0, 25, 50, 75, 100}));
    // slice 1's thread runs at half speed: its share settles at 1/7 of the rows
    for (int pass = 0; pass < 60; ++pass) timePass(b, b.split(7000, 4), {2, 1, 2, 2});
    EXPECT_EQ(b.split(7000, 4), (std::vector<int>{0, 2000, 3000, 5000, 7000}));
    // another count of slices starts even again
    EXPECT_EQ(b.split(9, 3), (std::vector<int>{0, 3, 6, 9}));
    b.setShares({});
    EXPECT_EQ(b.split(8, 2), (std::vector<int>{0, 4, 8}));
}

TEST(ThrSliceBalance, EverySliceKeepsARowAndBadTimesChangeNothing) {
    struct Case {
        std::vector<double> shares;
        int n;
        std::vector<int> starts;
    };
    const Case cases[] = {
        {{0, 0, 1, 0}, 100, {0, 1, 2, 99, 100}},
        {{1, 0, 0, 0}, 100, {0, 97, 98, 99, 100}},
        {{1, 1, 1}, 2, {0, 1, 2, 2}},  // fewer rows than slices: the last ones are empty
        {{3, 1}, 0, {0, 0, 0}},
        {{-1, std::nan(""), 0}, 9, {0, 3, 6, 9}},  // nothing usable: even
    };
    for (const Case& c : cases) {
        xrayc::ThrSliceBalance b;
        b.setShares(c.shares);
        const int count = static_cast<int>(c.shares.size());
        EXPECT_EQ(b.split(c.n, count), c.starts) << c.n << " rows, " << count << " slices";
    }
    xrayc::ThrSliceBalance b;
    b.setShares({1, 3});
    std::vector<int> s = b.split(400, 2);
    ASSERT_EQ(s, (std::vector<int>{0, 100, 400}));
    // a slice without time, with a negative time, with one so short its speed is infinite, or
    // without rows: the pass is not counted
    for (double t : {0.0, -1.0, std::nan(""), 1e-320}) {
        b.record(0, t);
        b.record(1, 1.0);
        b.endPass();
        ASSERT_EQ(b.split(400, 2), s) << t;
    }
    b.setShares({0, 1});
    ASSERT_EQ(b.split(1, 2), (std::vector<int>{0, 1, 1}));
    b.record(0, 1.0);
    b.record(1, 1.0);
    b.endPass();
    EXPECT_EQ(b.split(400, 2), (std::vector<int>{0, 1, 400}));
}

TEST(ThrSliceStarts, CutsByTheRule) {
    using R = xrayc::ThrSliceRule;
    struct Case {
        int n, count;
        R rule;
        std::vector<int> starts;
    };
    const Case cases[] = {
        {10, 3, R::Even, {0, 3, 6, 10}},
        {2, 3, R::Even, {0, 0, 1, 2}},  // fewer items than slices: lengths still one apart
        {10, 4, R::Chunks, {0, 3, 6, 9, 10}},
        {9, 4, R::Chunks, {0, 3, 6, 9}},  // three slices of three: the fourth gets nothing
        {1, 8, R::Chunks, {0, 1}},
        {100, 1, R::Chunks, {0, 100}},
        {0, 4, R::Even, {0}},
        {-5, 4, R::Chunks, {0}},
        {7, 0, R::Even, {0}},
    };
    for (const Case& c : cases) {
        std::vector<int> starts{42};  // replaced, not appended to
        const int slices = xrayc::thrSliceStarts(c.n, c.count, c.rule, &starts);
        EXPECT_EQ(starts, c.starts) << c.n << " items, " << c.count << " slices";
        EXPECT_EQ(slices, static_cast<int>(c.starts.size()) - 1) << c.n << " items";
    }
}

namespace {

// A slice of rows [from, to) that sums its row numbers, slowly where asked.
struct RowSlice {
    int from = -1, to = -1;
    long long sum = 0;
    int id = -1;
    int microsPerRow = 0;
};

void sumRows(void* p) {
    auto* s = static_cast<RowSlice*>(p);
    for (int i = s->from; i < s->to; ++i) {
        s->sum += i;
        if (s->microsPerRow > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(s->microsPerRow));
    }
    s->id = xrayc::thrGetCurrentPoolThreadID();
}

}  // namespace

TEST_F(ThrPool, RunSlicesFillsEverySliceThenRunsSliceKOnWorkerKMinusOne) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
    std::vector<int> starts;
    ASSERT_EQ(xrayc::thrSliceStarts(1000, 4, xrayc::ThrSliceRule::Chunks, &starts), 4);
    std::vector<RowSlice> items(4);
    int filled = 0;
    xrayc::thrRunSlices(&sumRows, items.data(), starts.data(), 4, [&](int k, int from, int to) {
        EXPECT_EQ(items[static_cast<size_t>(k)].id, -1) << "slice " << k << " ran before its fill";
        items[static_cast<size_t>(k)] = RowSlice{from, to};
        ++filled;
    });
    EXPECT_EQ(filled, 4);
    long long total = 0;
    for (int k = 0; k < 4; ++k) {
        const RowSlice& s = items[static_cast<size_t>(k)];
        EXPECT_EQ(s.from, k * 250);
        EXPECT_EQ(s.to, (k + 1) * 250);
        EXPECT_EQ(s.id, k);  // slice 0 on the calling thread, slice k on worker k - 1
        total += s.sum;
    }
    EXPECT_EQ(total, 1000LL * 999 / 2);
}

// Every pass covers each row once, and a slice whose thread is slow gets fewer rows in the
// passes after: its time is measured by the pass itself.
TEST_F(ThrPool, BalancedRunTimesTheSlicesAndFollowsTheirSpeeds) {
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(3, false, false));
    xrayc::ThrSliceBalance b;
    constexpr int kRows = 40;
    std::vector<RowSlice> items(4);
    for (int pass = 0; pass < 12; ++pass) {
        b.run(&sumRows, items.data(), kRows, 4, [&](int k, int from, int to) {
            items[static_cast<size_t>(k)] = RowSlice{from, to};
            items[static_cast<size_t>(k)].microsPerRow = k == 1 ? 2000 : 0;
        });
        long long total = 0;
        for (int k = 0; k < 4; ++k) {
            const RowSlice& s = items[static_cast<size_t>(k)];
            if (k > 0) {
                EXPECT_EQ(s.from, items[static_cast<size_t>(k) - 1].to);
            }
            EXPECT_EQ(s.id, k);
            total += s.sum;
        }
        EXPECT_EQ(items[0].from, 0);
        EXPECT_EQ(items[3].to, kRows);
        EXPECT_EQ(total, kRows * (kRows - 1LL) / 2) << "pass " << pass;
        if (pass == 0) {
            EXPECT_EQ(items[1].to - items[1].from, kRows / 4);  // even until timed
        }
    }
    EXPECT_LT(items[1].to - items[1].from, kRows / 4);
}
