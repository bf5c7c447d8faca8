#include "xrayc/sig_lib.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace xrayc {

namespace {

// A registration lives in a fixed buffer so that the handler reads it without allocating or
// locking: a slot is claimed by a compare-and-swap from kFree to kBusy, filled, then published
// as kHeld; whoever moves kHeld to kBusy owns the name until it puts the slot back.
constexpr int kSlots = 256;
constexpr size_t kNameMax = 1024;  // with its terminating NUL

enum : int { kFree = 0, kBusy = 1, kHeld = 2 };

struct TempSlot {
    std::atomic<int> m_state{kFree};
    char m_name[kNameMax];
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

TempSlot gSlots[kSlots];
std::atomic<int> gInterrupted{0};  // the first interrupting signal, 0 before one

void writeAll(const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

extern "C" void onInterrupt(int sig) {
    int none = 0;
    // a second signal, on this thread or another, waits for the first one's exit
    if (!gInterrupted.compare_exchange_strong(none, sig)) {
        for (;;) ::pause();
    }
    (void)sigTempRemoveAll();
    writeAll(sig == SIGINT ? "\nRun interrupted (SIGINT): its temporary files were removed.\n"
                           : "\nRun interrupted (SIGTERM): its temporary files were removed.\n");
    ::_exit(128 + sig);
}

}  // namespace

int sigTempAdd(const std::string& name) {
    std::string full = name;
    if (!name.empty() && name[0] != '/') {
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return -1;
        full = (cwd / name).string();
    }
    if (full.empty() || full.size() >= kNameMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!gSlots[i].m_state.compare_exchange_strong(expected, kBusy)) continue;
        std::memcpy(gSlots[i].m_name, full.c_str(), full.size() + 1);
        gSlots[i].m_state.store(kHeld);
        // Made after the handler's sweep began, so the sweep may have missed it: removed here,
        // and this thread waits for the handler's exit. Both sides are sequentially consistent,
        // so at least one of them sees the other.
        if (gInterrupted.load() != 0) {
            (void)::unlink(gSlots[i].m_name);
            for (;;) ::pause();
        }
        return i;
    }
    return -1;
}

void sigTempDrop(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    // a sweep holding the slot puts it back at once; only the owner frees it
    for (;;) {
        int expected = kHeld;
        if (gSlots[slot].m_state.compare_exchange_weak(expected, kFree)) return;
        if (expected == kFree) return;
    }
}

int sigTempRemoveAll() {
    int removed = 0;
    for (TempSlot& s : gSlots) {
        int expected = kHeld;
        if (!s.m_state.compare_exchange_strong(expected, kBusy)) continue;
        if (::unlink(s.m_name) == 0) ++removed;
        s.m_state.store(kHeld);
    }
    return removed;
}

void sigInstallInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    ::sigemptyset(&sa.sa_mask);
    ::sigaddset(&sa.sa_mask, SIGINT);
    ::sigaddset(&sa.sa_mask, SIGTERM);
    for (int sig : {SIGINT, SIGTERM}) {
        // a signal ignored from the start (a run in the background of a script, under nohup)
        // stays ignored
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        (void)::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace xrayc
