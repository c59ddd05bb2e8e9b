// A receive that lost a race must not leave the queue deaf to the next push
// from a GStreamer thread. The test thread drives the runtime with poll(), so
// a lost wake-up shows without any clock: the push has returned (its wake-up,
// if any, is queued by then), the receiver still waits, and nothing is ready.

#include "ravlon_transport/webrtc/webrtc_queue.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using ravlon_transport::webrtc::Queue;

constexpr int kRounds = 20'000;

TEST(WebrtcQueueRace, APushFromAnotherThreadWakesTheReceiveAfterALostRace) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    std::atomic<int> go{-1};      // the round whose item the producer may push
    std::atomic<int> pushed{-1};  // the last round whose push() has returned
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        int last = -1;
        while (!stop.load()) {
            const int round = go.load();
            if (round == last) continue;
            last = round;
            // A varying head start, so that pushes land all over the receive.
            for (int k = (round * 7919) % 256; k > 0; k = k - 1) std::atomic_signal_fence(std::memory_order_seq_cst);
            q.push(round);
            pushed.store(round);
        }
    });

    int waiting = -1;  // the round whose plain receive is under way
    int taken = -1;
    bool wrong_item = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            for (int i = 0; i < kRounds; ++i) {
                // The loser of a select, as in every turn of the control loop.
                asio::steady_timer now(co_await asio::this_coro::executor, asio::steady_timer::duration::zero());
                (void)co_await (now.async_wait(asio::use_awaitable) || q.pop());
                waiting = i;
                go.store(i);
                auto item = co_await q.pop();
                waiting = -1;
                if (!item || *item != i) wrong_item = true;
                taken = i;
            }
        },
        asio::detached);

    bool lost = false;
    while (taken < kRounds - 1 && !lost && !wrong_item) {
        // Read first: a push that had returned before poll() began has its
        // wake-up queued for this poll().
        const int done_pushing = pushed.load();
        io.restart();
        const auto ran = io.poll();
        lost = ran == 0 && waiting >= 0 && waiting == done_pushing && taken < done_pushing;
    }
    stop.store(true);
    producer.join();
    EXPECT_FALSE(lost) << "round " << waiting << ": its item waits in the queue (" << q.size()
                       << ") and nothing will wake the receive";
    EXPECT_FALSE(wrong_item);
}

}  // namespace
