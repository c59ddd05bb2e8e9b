// The last sender of a watch going away on another thread must wake a
// receiver that is just about to wait. The test thread drives the runtime with
// poll(), so a lost wake-up shows without any clock: the drop has returned
// (its wake-up, if any, is queued by then), the receiver still waits, and
// nothing is ready.

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/bevakning.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kRounds = 20'000;

TEST(WatchRace, TheLastSenderGoingAwayOnAnotherThreadWakesAWaitJustBegun) {
    asio::io_context io;
    // One watch per round; the dropping thread owns each sender once told.
    std::vector<std::optional<ravlon_grund::WatchSender<int>>> senders(kRounds);
    std::atomic<int> go{-1};       // the round whose sender may go
    std::atomic<int> dropped{-1};  // the last round whose sender is gone
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
        int last = -1;
        while (!stop.load()) {
            const int round = go.load();
            if (round == last) continue;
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
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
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
        },
        asio::detached);

    bool lost = false;
    while (woken < kRounds - 1 && !lost) {
        // Read first: a drop that had returned before poll() began has its
        // wake-up queued for this poll().
        const int done_dropping = dropped.load();
        io.restart();
        const auto ran = io.poll();
        lost = ran == 0 && waiting >= 0 && waiting == done_dropping && woken < done_dropping;
    }
    stop.store(true);
    dropper.join();
    EXPECT_FALSE(lost) << "round " << waiting << ": every sender is gone and nothing will wake the wait";
    EXPECT_FALSE(saw_change);
}

}  // namespace
