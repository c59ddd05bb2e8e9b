// A receive that lost a race must not leave the queue deaf to the next push
// from a GStreamer thread. The test thread drives the runtime with poll(), so
// a lost wake-up shows without any clock: the push has returned (its wake-up,
// if any, is queued by then), the receiver still waits, and nothing is ready.
// Each thread waits for the other's step spinning, then yielding, so that the
// rounds keep their close interleavings on a free machine and still pass on
// one shared core.

#include "ravlon_transport/webrtc/webrtc_queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/testing/tradar.hpp"

namespace {

namespace asio = boost::asio;
using ravlon_grund::testing::wait_for_change;
using ravlon_transport::webrtc::Queue;

constexpr int kRounds = 20'000;
constexpr auto kSearchTime = std::chrono::seconds(10);
constexpr int kStop = -2;  // told to the producer in `go`: no more rounds

TEST(WebrtcQueueRace, APushFromAnotherThreadWakesTheReceiveAfterALostRace) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    std::atomic<int> go{-1};      // the round whose item the producer may push
    std::atomic<int> pushed{-1};  // the last round whose push() has returned
    std::thread producer([&] {
        for (int last = -1;;) {
            const int round = wait_for_change(go, last);
            if (round == kStop) break;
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
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            const ravlon_grund::testing::RaceRounds rounds(kRounds, kSearchTime);
            for (int i = 0; rounds.another(i); ++i) {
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
            done = true;
        },
        asio::detached);

    bool lost = false;
    while (!done && !lost && !wrong_item) {
        // Read first: a push that had returned before poll() began has its
        // wake-up queued for this poll().
        const int done_pushing = pushed.load();
        io.restart();
        const auto ran = io.poll();
        lost = ran == 0 && waiting >= 0 && waiting == done_pushing && taken < done_pushing;
        // Nothing can run before the round's push has returned.
        if (ran == 0 && !lost && waiting > done_pushing) wait_for_change(pushed, done_pushing);
    }
    go.store(kStop);
    producer.join();
    EXPECT_FALSE(lost) << "round " << waiting << ": its item waits in the queue (" << q.size()
                       << ") and nothing will wake the receive";
    EXPECT_FALSE(wrong_item);
    EXPECT_GE(taken, 0);
}

}  // namespace
