/*
 * Counts threads running detached so the process can wait, within a bound, for all of them to end.
 * Every detached_thread_started needs a matching detached_thread_ended, and the count reaching
 * zero wakes every waiter.
 */
#include "ravlon_grund/fristaende.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ravlon_grund {

namespace {

struct DetachedThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: the threads it counts may end while the process does.
DetachedThreads& detached_threads() {
    static auto* const kThreads = new DetachedThreads;
    return *kThreads;
}

}  // namespace

namespace detail {

void detached_thread_started() {
    auto& t = detached_threads();
    std::lock_guard lock(t.mutex);
    ++t.running;
}

void detached_thread_ended() {
    auto& t = detached_threads();
    std::lock_guard lock(t.mutex);
    if (--t.running == 0) t.ended.notify_all();
}

}  // namespace detail

bool wait_for_detached_threads(std::chrono::steady_clock::duration bound) {
    auto& t = detached_threads();
    std::unique_lock lock(t.mutex);
    // Gives false when the bound passes with threads still running. The predicate is checked again
    // after each wake, so a spurious wake cannot end the wait early.
    return t.ended.wait_for(lock, bound, [&] { return t.running == 0; });
}

}  // namespace ravlon_grund
