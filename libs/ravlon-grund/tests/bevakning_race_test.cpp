// The last sender of a watch going away on another thread must wake a
// receiver that is just about to wait. The test thread drives the runtime with
// poll(), so a lost wake-up shows without any clock: the drop has returned
// (its wake-up, if any, is queued by then), the receiver still waits, and
// nothing is ready. Each thread waits for the other's step spinning, then
// yielding, so that the rounds keep their close interleavings on a free
// machine and still pass on one shared core.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/bevakning.hpp"
#include "ravlon_grund/testing/tradar.hpp"

namespace {

namespace asio = boost::asio;
using ravlon_grund::testing::wait_for_change;

constexpr int kRounds = 20'000;
constexpr auto kSearchTime = std::chrono::seconds(10);
constexpr int kStop = -2;  // told to the dropper in `go`: no more rounds

TEST(WatchRace, TheLastSenderGoingAwayOnAnotherThreadWakesAWaitJustBegun) {
    asio::io_context io;
    // One watch per round; the dropping thread owns each sender once told.
    std::vector<std::optional<ravlon_grund::WatchSender<int>>> senders(kRounds);
    std::atomic<int> go{-1};       // the round whose sender may go
    std::atomic<int> dropped{-1};  // the last round whose sender is gone
    std::thread dropper([&] {
        for (int last = -1;;) {
            const int round = wait_for_change(go, last);
            if (round == kStop) break;
            last = round;
            // A varying head start, so that drops land all over the wait.
            for (int k = (round * 7919) % 256; k > 0; k = k - 1) std::atomic_signal_fence(std::memory_order_seq_cst);
            senders[static_cast<std::size_t>(round)].reset();
            dropped.store(round);
        }
    });

    int waiting = -1;  // the round whose wait is under way
    int woken = -1;
    bool saw_change = false;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const ravlon_grund::testing::RaceRounds rounds(kRounds, kSearchTime);
            for (int i = 0; rounds.another(i); ++i) {
                auto& slot = senders[static_cast<std::size_t>(i)];
                slot.emplace(0);
                auto rx = slot->subscribe();
                waiting = i;
                go.store(i);
                // The value never changes: false once the sender is gone.
                if (co_await rx.async_changed()) saw_change = true;
                waiting = -1;
                woken = i;
            }
            done = true;
        },
        asio::detached);

    bool lost = false;
    while (!done && !lost) {
        // Read first: a drop that had returned before poll() began has its
        // wake-up queued for this poll().
        const int done_dropping = dropped.load();
        io.restart();
        const auto ran = io.poll();
        lost = ran == 0 && waiting >= 0 && waiting == done_dropping && woken < done_dropping;
        // Nothing can run before the round's drop has returned.
        if (ran == 0 && !lost && waiting > done_dropping) wait_for_change(dropped, done_dropping);
    }
    go.store(kStop);
    dropper.join();
    EXPECT_FALSE(lost) << "round " << waiting << ": every sender is gone and nothing will wake the wait";
    EXPECT_FALSE(saw_change);
    EXPECT_GE(woken, 0);
}

}  // namespace
