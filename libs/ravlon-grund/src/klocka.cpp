/*
 * The process's real clock, with steady time for deadlines and sleeps and wall time for unix
 * seconds. The base class helpers call only the virtual now, sleep_until and wait_until, so a
 * substitute clock drives them the same way.
 */
#include "ravlon_grund/klocka.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravlon_grund {
namespace {

class RealClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() override { return std::chrono::system_clock::now(); }
    boost::asio::awaitable<void> sleep_until(Instant when) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant when) override {
        cv.wait_until(lock, when);
    }
};

}  // namespace

std::uint64_t Clock::unix_now() {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
    // A wall time before the epoch clamps to 0 rather than wrapping.
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

boost::asio::awaitable<void> Clock::sleep_for(Duration d) {
    // The deadline is fixed when the call is made.
    const Instant until = now() + d;
    co_await sleep_until(until);
}

void Clock::sleep_thread_until(Instant when) {
    // Nobody else knows this condition variable: only time wakes it.
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    while (now() < when) wait_until(cv, lock, when);
}

Clock& real_clock() {
    // Never destroyed: threads may still ask for the time during exit.
    static Clock* clock = new RealClock;
    return *clock;
}

}  // namespace ravlon_grund
