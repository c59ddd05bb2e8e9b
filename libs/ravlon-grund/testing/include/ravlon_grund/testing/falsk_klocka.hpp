#pragma once
// Virtual time for tests: it moves only when the test moves it or something
// sleeps on it, so a test of a ten-second bound takes no time and no
// assertion depends on the machine's speed.

#include <chrono>
#include <mutex>

#include "ravlon_grund/klocka.hpp"

namespace ravlon_grund::testing {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant(std::chrono::hours(1000)),
                       WallTime wall_at_start = WallTime(std::chrono::seconds(1'700'000'000)));

    Instant now() override;
    // Moves with `now`.
    WallTime wall_now() override;
    // Lets the loop take one turn first, so that a rival that is ready
    // already wins a race; then the time jumps to `when`. Cancelled during
    // that turn, it ends with operation_aborted and leaves the time alone.
    // Sleeps do not sort themselves by time: of two started in the same
    // turn, the first started ends first, even if it is the longer one.
    boost::asio::awaitable<void> sleep_until(Instant when) override;
    // The time jumps to `when` and the wait returns at once.
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant when) override;

    void set(Instant t);
    void advance(Duration d);

private:
    void move_to(Instant when);

    std::mutex mutex_;
    Instant start_;
    WallTime wall_at_start_;
    Instant now_;
};

}  // namespace ravlon_grund::testing
