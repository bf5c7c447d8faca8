// Timers, dates and stopwatches. The module's state is one record, TimState: the stopwatches,
// written by timSince. The clock's bases stay atomics outside it, as any thread reads and sets
// them lock-free, with the once-flag of the first reading of the environment.
#include "xrayc/tim_lib.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "xrayc/env_lib.h"

namespace xrayc {

namespace {

// The millisecond counter is 32 bits wide and so repeats every 2^32 ms.
constexpr double kCounterPeriod = 4294967.296;

std::atomic<uint64_t> mMonoBase{0};
std::atomic<bool> mMonoAvailable{true};
std::atomic<uint32_t> mTodBase{0};
std::atomic<bool> mForceTod{false};
std::once_flag mFirstCall;

const int kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// February has 29 days in every year divisible by 4; the frame formats were never meant
// to span a century year.
int daysInMonth(int iMonth0, int iYear) {
    if (iMonth0 == 1 && iYear % 4 == 0) return 29;
    return kDaysPerMonth[iMonth0];
}

int timLinuxTickTimer(uint32_t* ms) {
    if (!mMonoAvailable.load(std::memory_order_relaxed)) return 0;
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        mMonoAvailable.store(false);
        return 0;
    }
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                         (static_cast<uint64_t>(ts.tv_nsec) + 500000u) / 1000000u;
    uint64_t base = mMonoBase.load(std::memory_order_acquire);
    if (base == 0) {
        uint64_t expected = 0;
        if (mMonoBase.compare_exchange_strong(expected, now)) {
            *ms = 0;
            return 1;
        }
        base = expected;
    }
    *ms = static_cast<uint32_t>(now - base);
    return 1;
}

uint32_t todReading() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint32_t sec = static_cast<uint32_t>(tv.tv_sec);
    uint32_t base = mTodBase.load(std::memory_order_acquire);
    if (base == 0) {
        uint32_t expected = 0;
        base = mTodBase.compare_exchange_strong(expected, sec) ? sec : expected;
    }
    return (sec - base) * 1000u + static_cast<uint32_t>((tv.tv_usec + 500) / 1000);
}

double elapsedSecs() {
    return timElapsedMs() * 0.001;
}

double wrapDiff(double d) {
    return d < -0.0009 ? d + kCounterPeriod : d;
}

struct TimState {
    std::map<int, double> stopwatches;  // the elapsed seconds each stopwatch was started at
};

// Made on first use, so that a stopwatch started during static initialisation finds it.
TimState& timState() {
    static TimState s;
    return s;
}

struct tm localNow() {
    const time_t t = time(nullptr);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    return tmv;
}

}  // namespace

uint32_t timElapsedMs() {
    std::call_once(mFirstCall, [] {
        int v = 0;
        if (envGetAsInt("ZENT$MSEC_TIMER", &v, false) == 0) mForceTod.store(v != 0);
    });
    if (!mForceTod.load(std::memory_order_relaxed)) {
        uint32_t ms = 0;
        if (timLinuxTickTimer(&ms)) return ms;
    }
    return todReading();
}

double timSecnds(const double& dSince) {
    return wrapDiff(elapsedSecs() - dSince);
}

double timSince(int id, bool bStore) {
    auto& m = timState().stopwatches;
    if (bStore) {
        m[id] = elapsedSecs();
        return 0.0;
    }
    const auto it = m.find(id);
    if (it == m.end()) return 0.0;
    return timSecnds(it->second);
}

void timSuspend(double dSecs) {
    // A negative duration would wrap to an enormous unsigned sleep: sleep nothing instead.
    const long ms = dSecs > 0 ? static_cast<long>(dSecs * 1000.0) : 0;
    usleep(static_cast<useconds_t>(ms * 1000));
}

void timWait(int mSecs) {
    const double target = mSecs * 0.001;
    const double start = elapsedSecs();
    while (wrapDiff(elapsedSecs() - start) < target) {
    }
}

void timGetTime(int* ihr, int* imn, int* isc) {
    const struct tm t = localNow();
    if (ihr) *ihr = t.tm_hour;
    if (imn) *imn = t.tm_min;
    if (isc) *isc = t.tm_sec;
}

void timGetDate(int* idm, int* imo, int* iyr, int* idw) {
    const struct tm t = localNow();
    if (idm) *idm = t.tm_mday;
    if (imo) *imo = t.tm_mon + 1;
    if (iyr) *iyr = t.tm_year + 1900;
    if (idw) *idw = t.tm_wday;
}

const std::string& timGetAsAscii(bool bDate, bool bTime, std::string* sDatTim, bool bShortYr) {
    std::string fmt;
    if (bDate) fmt = bShortYr ? "%m/%d/%y" : "%m/%d/%Y";
    if (bDate && bTime) fmt += ' ';
    if (bTime) fmt += "%H:%M:%S";
    char buf[32] = "";
    if (!fmt.empty()) {
        const struct tm t = localNow();
        if (strftime(buf, sizeof buf, fmt.c_str(), &t) == 0) buf[0] = '\0';
    }
    *sDatTim = buf;
    return *sDatTim;
}

void timCvtFromDayOfYear(int iDayOfYear, int iYear, int* iMonth, int* iDayOfMonth) {
    *iDayOfMonth = 0;
    // Day 365 of a common year lies past December: refuse it like any other day out of range
    // instead of returning a thirteenth month.
    const int daysInYear = iYear % 4 == 0 ? 366 : 365;
    if (iDayOfYear < 0 || iDayOfYear >= daysInYear) {
        *iMonth = 0;
        return;
    }
    int rest = iDayOfYear;
    int m = 0;
    while (m < 11 && rest >= daysInMonth(m, iYear)) {
        rest -= daysInMonth(m, iYear);
        ++m;
    }
    *iDayOfMonth = rest + 1;
    *iMonth = m + 1;
}

void timCvtToDayOfYear(int iMonth, int iDayOfMonth, int iYear, int* iDayOfYear) {
    int sum = 0;
    for (int m = 0; m < iMonth - 1 && m < 12; ++m) sum += daysInMonth(m, iYear);
    *iDayOfYear = sum + iDayOfMonth - 1;
}

}  // namespace xrayc
