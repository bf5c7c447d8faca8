// Waiting in tests for another thread or process: a wait ends as soon as its condition holds
// and fails only after a deadline generous enough for a loaded machine or a sanitizer build.
// endsWithin runs a piece of work on a thread of its own and tells whether it ended in time,
// so that a hang shows as a failed expectation instead of a stuck test run. Work that does not
// end is left running; the test program ends it when it exits, so the work must keep its
// results in state it shares by ownership, not in the caller's frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace testutil {

// How long a test waits for something another thread or process is expected to do.
constexpr std::chrono::seconds kPatience{60};

// Tries `cond` every `step` until it holds; false when it still fails after `limit`.
inline bool pollUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5),
                      std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

inline bool endsWithin(std::chrono::milliseconds limit, std::function<void()> work) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    std::thread([st, work = std::move(work)] {
        work();
        {
            std::lock_guard<std::mutex> lock(st->m);
            st->done = true;
        }
        st->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(st->m);
    return st->cv.wait_for(lock, limit, [&] { return st->done; });
}

}  // namespace testutil
