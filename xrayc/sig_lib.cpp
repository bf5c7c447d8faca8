// Interrupts and the temporary files they remove. The module keeps no record: all its state
// below is read by the signal handler, so it stays in lock-free atomics and fixed buffers.
#include "xrayc/sig_lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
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

// The signals that end a run: an interrupt (Ctrl-C, or Ctrl-\ whose default would leave the
// temporaries behind with a core dump), a termination, a hang-up, a console whose reader has gone.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};

TempSlot gSlots[kSlots];
std::atomic<int> gInterrupted{0};        // the first interrupting signal, 0 before one
std::atomic<int> gCreatesAndRenames{0};  // creates between their create and hold, renames going
std::atomic<bool> gInstalled{false};
// Where the program waits for its user (SigAwaitingInput), nullptr while it works.
std::atomic<const char*> gAwaiting{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads it");
// How long an interrupt waits for the creates and renames going on; a create that takes longer
// (a hung network file system) may leave its file behind.
constexpr long kCreateOrRenameWaitMs = 2000;

void writeAll(const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void addSignals(sigset_t* set) {
    for (const int sig : kSignals) ::sigaddset(set, sig);
}

// Appends s to the message being built in buf (n characters so far), cut at its size.
void append(char (&buf)[256], size_t* n, const char* s) {
    while (*s != '\0' && *n + 1 < sizeof buf) buf[(*n)++] = *s++;
    buf[*n] = '\0';
}

// Says what sig interrupted, in one write: a run, whose temporaries are gone, or the program
// waiting for its user.
void sayInterrupted(int sig) {
    const char* const where = gAwaiting.load();
    char buf[256];
    size_t n = 0;
    append(buf, &n, where == nullptr ? "\nRun interrupted (" : "\nInterrupted (");
    append(buf, &n, sigName(sig));
    if (where == nullptr) {
        append(buf, &n, "): its temporary files were removed.\n");
    } else {
        append(buf, &n, ") ");
        append(buf, &n, where);
        append(buf, &n, ": no run was going.\n");
    }
    writeAll(buf);
}

// Ends the process for sig without the registered temporaries; async-signal-safe.
[[noreturn]] void endInterrupted(int sig) {
    int none = 0;
    // a second signal, on this thread or another, waits for the first one's exit
    if (!gInterrupted.compare_exchange_strong(none, sig)) {
        for (;;) ::pause();
    }
    // Each create going on sees the interrupt and stops before its create or holds its file
    // before it lets this sweep go, and each rename ends first: the two sides are sequentially
    // consistent.
    for (long ms = 0; gCreatesAndRenames.load() != 0 && ms < kCreateOrRenameWaitMs; ++ms) {
        const timespec oneMs{0, 1000000};
        (void)::nanosleep(&oneMs, nullptr);
    }
    (void)sigTempRemoveAll();
    sayInterrupted(sig);
    ::_exit(128 + sig);
}

extern "C" void onInterrupt(int sig) {
    endInterrupted(sig);
}

// The registration of full, published for the handler; -1 when it does not fit.
int claimSlot(const std::string& full) {
    if (full.empty() || full.size() >= kNameMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!gSlots[i].m_state.compare_exchange_strong(expected, kBusy)) continue;
        std::memcpy(gSlots[i].m_name, full.c_str(), full.size() + 1);
        gSlots[i].m_state.store(kHeld);
        return i;
    }
    return -1;
}

// The name as the handler will find it, whatever the working directory is then; empty when
// the working directory cannot be known.
std::string absoluteName(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    return (cwd / name).string();
}

// The interrupting signals wait on this thread, and an interrupt on another thread waits,
// while a SigTemp::create makes its file and holds it, or a result is put in place.
class CreateOrRenameGate {
  public:
    CreateOrRenameGate() {
        sigset_t all;
        ::sigemptyset(&all);
        addSignals(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &m_old);
        gCreatesAndRenames.fetch_add(1);
        // the interrupt came first: its sweep may be past this file already, and it ends the
        // process anyway
        if (gInterrupted.load() != 0) {
            gCreatesAndRenames.fetch_sub(1);
            for (;;) ::pause();
        }
    }
    ~CreateOrRenameGate() {
        gCreatesAndRenames.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    CreateOrRenameGate(const CreateOrRenameGate&) = delete;
    CreateOrRenameGate& operator=(const CreateOrRenameGate&) = delete;

  private:
    sigset_t m_old;
};

}  // namespace

int sigTempAdd(const std::string& name) {
    const int i = claimSlot(absoluteName(name));
    // Made after the handler's sweep began, so the sweep may have missed it: removed here,
    // and this thread waits for the handler's exit. Both sides are sequentially consistent,
    // so at least one of them sees the other.
    if (i >= 0 && gInterrupted.load() != 0) {
        (void)::unlink(gSlots[i].m_name);
        for (;;) ::pause();
    }
    return i;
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
    addSignals(&sa.sa_mask);
    for (const int sig : kSignals) {
        // a signal ignored from the start (a run in the background of a script, under nohup)
        // stays ignored
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        (void)::sigaction(sig, &sa, nullptr);
    }
    gInstalled.store(true);
}

void sigOnConsoleWriteFailed(int err) {
    if (err != EPIPE || !gInstalled.load()) return;
    // as in the handler: a signal taken on this thread now would wait for an exit that this
    // thread is to make
    sigset_t all;
    ::sigemptyset(&all);
    addSignals(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    endInterrupted(SIGPIPE);
}

SigAwaitingInput::SigAwaitingInput(const char* where) : m_previous(gAwaiting.exchange(where)) {}

SigAwaitingInput::~SigAwaitingInput() {
    gAwaiting.store(m_previous);
}

SigTemp::SigTemp(SigTemp&& other) noexcept : m_name(std::move(other.m_name)), m_slot(other.m_slot) {
    other.m_name.clear();
    other.m_slot = -1;
}

SigTemp& SigTemp::operator=(SigTemp&& other) noexcept {
    if (this != &other) {
        (void)remove();
        m_name = std::move(other.m_name);
        m_slot = other.m_slot;
        other.m_name.clear();
        other.m_slot = -1;
    }
    return *this;
}

void SigTemp::hold(const std::string& name) {
    (void)remove();
    m_name = name;
    m_slot = sigTempAdd(name);
}

int SigTemp::create(const std::string& name, const std::function<int()>& make) {
    (void)remove();
    const std::string full = absoluteName(name);
    const CreateOrRenameGate gate;
    const int rc = make();
    if (rc == 0) {
        m_name = name;
        m_slot = claimSlot(full);
    }
    return rc;
}

int SigTemp::createEmpty(const std::string& name) {
    return create(name, [&] {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    });
}

int SigTemp::remove() {
    if (m_name.empty()) return 0;
    // removed before it is let go: an interrupt between the two finds nothing to remove
    const int rc = ::unlink(m_name.c_str()) == 0 ? 0 : errno;
    release();
    return rc;
}

void SigTemp::release() {
    sigTempDrop(m_slot);
    m_slot = -1;
    m_name.clear();
}

int sigUninterrupted(const std::function<int()>& f) {
    const CreateOrRenameGate gate;
    return f();
}

const char* sigName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal";
    }
}

}  // namespace xrayc
