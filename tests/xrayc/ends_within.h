// Runs a piece of work on a thread of its own and tells whether it ended within a time limit,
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
