/*
 * A test clock whose time moves only when told. set and advance move it freely, while sleep_until
 * and wait_until jump it to their deadline instead of waiting. All state sits behind one mutex.
 * Wall time is derived from the steady offset since start, so both readings stay in step.
 */
#include "ravlon_grund/testing/falsk_klocka.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ravlon_grund::testing {

// now_ begins at start, so wall_now first returns wall_at_start.
FakeClock::FakeClock(Instant start, WallTime wall_at_start)
    : start_(start), wall_at_start_(wall_at_start), now_(start) {}

Clock::Instant FakeClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::WallTime FakeClock::wall_now() {
    std::lock_guard lock(mutex_);
    // Example: after advance(5s), wall_now gives the starting wall time plus 5s, converted to the
    // wall clock's duration unit.
    return wall_at_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

boost::asio::awaitable<void> FakeClock::sleep_until(Instant when) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Posting first suspends and resumes through the executor, so queued work and any pending
    // cancellation get a turn before the check below.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    move_to(when);
}

// Returns at once without using the condition variable or the lock; the deadline simply becomes
// the clock's time.
void FakeClock::wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, Instant when) { move_to(when); }

void FakeClock::set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void FakeClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

void FakeClock::move_to(Instant when) {
    std::lock_guard lock(mutex_);
    // Only moves forward: a deadline already passed leaves now_ as it is, unlike set, which may
    // move time back.
    if (when > now_) now_ = when;
}

}  // namespace ravlon_grund::testing
