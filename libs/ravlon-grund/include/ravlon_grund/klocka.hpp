#pragma once
// The one way code tells time and waits for it, so that a test can give
// virtual time instead (ravlon_grund/testing/falsk_klocka.hpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace ravlon_grund {

class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time, for deadlines and pauses.
    virtual Instant now() = 0;
    // Calendar time, for timestamps and records that outlive the process.
    virtual WallTime wall_now() = 0;

    // Completes at `when` on the caller's executor. Cancelling it ends it with
    // operation_aborted, as a timer does, so the loser of a race never counts
    // as finished.
    virtual boost::asio::awaitable<void> sleep_until(Instant when) = 0;

    // For threads: sleeps on `cv` (with `lock` held on entry and on return)
    // until it is woken, spuriously or not, or `when` has come.
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant when) = 0;

    // Whole seconds since the Unix epoch.
    std::uint64_t unix_now();
    boost::asio::awaitable<void> sleep_for(Duration d);
    // Blocks the calling thread until `when`.
    void sleep_thread_until(Instant when);
};

// The steady and system clocks with real waits; lives for the whole process.
Clock& real_clock();

}  // namespace ravlon_grund
