/*
 * Tests the queue channel in bounded and unbounded form. Items already sent survive any way of
 * closing, and sends fail once the queue is closed or the receiver is gone. A bounded queue holds
 * at most its capacity, and blocking and coroutine waits hand items across threads in order. A
 * cancelled receive loses nothing, weak senders do not keep the queue open, and a wait whose
 * io_context is destroyed is withdrawn.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/testing/korning.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ravlon_grund::RecvError;
using ravlon_grund::SendError;

TEST(Queue, BufferedItemsOutliveTheSenders) {
    // How the queue was closed, and how the receiver reads: all keep the items.
    enum class Close { DropSenders, SenderClose, ReceiverClose };
    enum class Read { Blocking, Try, Async };
    for (auto close : {Close::DropSenders, Close::SenderClose, Close::ReceiverClose})
        for (auto read : {Read::Blocking, Read::Try, Read::Async})
            for (std::size_t capacity : {0u, 3u}) {
                // Capacity 0 picks the unbounded form, so each close-and-read mix runs on both
                // kinds; 3 holds all three items without blocking.
                auto [tx, rx] = capacity ? ravlon_grund::bounded_queue<std::string>(capacity)
                                         : ravlon_grund::unbounded_queue<std::string>();
                {
                    // A second sender, so the case where one closes while another still exists is
                    // covered.
                    auto tx2 = tx;
                    ASSERT_TRUE(tx.send("a"));
                    ASSERT_TRUE(tx2.send("b"));
                    ASSERT_TRUE(tx2.try_send(std::string("c")));
                    if (close == Close::SenderClose) tx2.close();
                    if (close == Close::ReceiverClose) rx.close();
                    if (close == Close::DropSenders) {
                        // Moving tx out drops it here; tx2 goes at the end of the enclosing block,
                        // so afterwards no sender remains.
                        auto gone = std::move(tx);
                    }
                }
                std::vector<std::string> got;
                bool ended = false;
                // Four reads of three items: the fourth must report the end rather than block.
                for (int i = 0; i < 4; ++i) {
                    std::optional<std::string> item;
                    if (read == Read::Blocking) item = rx.recv();
                    if (read == Read::Try) {
                        auto r = rx.try_recv();
                        if (r)
                            item = *r;
                        else
                            EXPECT_EQ(r.error(), RecvError::Closed);
                    }
                    if (read == Read::Async) item = ravlon_grund::testing::run(rx.async_recv());
                    if (item)
                        got.push_back(*item);
                    else
                        ended = true;
                }
                EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}))
                    << int(close) << " " << int(read) << " " << capacity;
                EXPECT_TRUE(ended);
            }
}

TEST(Queue, SendsFailOnceClosedOrReceiverGone) {
    {
        auto [tx, rx] = ravlon_grund::unbounded_queue<std::unique_ptr<int>>();
        tx.close();
        auto v = std::make_unique<int>(5);
        // Closed from the sender side, the queue refuses at once instead of waiting.
        EXPECT_EQ(tx.try_send(std::move(v)).error(), SendError::Closed);
        EXPECT_NE(v, nullptr);  // not taken on failure
        EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
        EXPECT_TRUE(tx.is_closed());
    }
    {
        auto [tx, rx] = ravlon_grund::unbounded_queue<int>();
        ASSERT_TRUE(tx.send(1));
        { auto gone = std::move(rx); }
        // With the receiver dropped, the send fails, the sender sees the queue as closed, and the
        // coroutine send also answers false.
        EXPECT_FALSE(tx.send(2));
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(ravlon_grund::testing::run(tx.async_send(3)));
    }
}

TEST(Queue, BoundedQueueHoldsCapacityItems) {
    auto [tx, rx] = ravlon_grund::bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    int third = 3;
    // A full bounded queue: try_send answers Full, and send_for gives up after its timeout with
    // the same error.
    EXPECT_EQ(tx.try_send(std::move(third)).error(), SendError::Full);
    EXPECT_EQ(tx.send_for(3, 1ms).error(), SendError::Full);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(*rx.try_recv(), 1);
    // Taking one item frees exactly one slot, so the third item now fits.
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    // An open queue that is empty answers Empty, unlike a closed one.
    EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Empty);
}

TEST(Queue, BlockingSenderWaitsForRoomAndOrderHolds) {
    // Capacity 1 makes the producer block on nearly every send, exercising wake-ups in both
    // directions.
    auto [tx, rx] = ravlon_grund::bounded_queue<int>(1);
    // The producer owns the only sender, so when it ends the queue closes and the final recv
    // returns nullopt.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send(i));
    });
    for (int i = 0; i < 500; ++i) ASSERT_EQ(rx.recv(), i);
    producer.join();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Queue, CoroutineReceivesFromThreadsAndKeepsItsRuntimeAlive) {
    // The io_context has nothing but the waiting coroutine: the wait itself
    // must keep run() from returning until the threads have sent everything.
    auto [tx, rx] = ravlon_grund::unbounded_queue<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([tx = tx, p]() mutable {
            std::this_thread::sleep_for(5ms);
            // Each value holds its producer in the thousands and its index below; 2005 is producer
            // 2's item 5.
            for (int i = 0; i < 300; ++i) tx.send(p * 1000 + i);
        });
    { auto gone = std::move(tx); }
    asio::io_context io;
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await rx.async_recv()) got.push_back(*v);
        },
        asio::detached);
    // run returns only once the loop ends, which needs all three producers to finish and drop
    // their copies of the sender; tx itself was dropped above for this reason.
    io.run();
    for (auto& t : producers) t.join();
    ASSERT_EQ(got.size(), 900u);
    // Holds the index last seen per producer; -1 lets index 0 pass.
    int last[3] = {-1, -1, -1};
    for (int v : got) {
        EXPECT_GT(v % 1000, last[v / 1000]);  // each producer's order holds
        last[v / 1000] = v % 1000;
    }
}

TEST(Queue, CancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = ravlon_grund::unbounded_queue<int>();
    asio::io_context io;
    std::vector<int> got;
    int timeouts = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            for (int round = 0; round < 3; ++round) {
                timer.expires_after(1ms);
                // The || operator cancels whichever branch loses. With nothing sent, the timer
                // wins each round as index 1, and the receive is cancelled.
                auto r = co_await (rx.async_recv() || timer.async_wait(asio::use_awaitable));
                if (r.index() == 1)
                    ++timeouts;
                else if (auto v = std::get<0>(r))
                    got.push_back(*v);
            }
            tx.send(7);  // after three cancelled waits the item must still arrive
            tx.send(8);
            // 7 is already queued, so this receive completes without waiting.
            auto a = co_await rx.async_recv();
            // An hour-long timer cannot win, so the race must deliver 8 through the receive
            // branch, which std::get<0> relies on.
            timer.expires_after(1h);
            auto b = co_await (rx.async_recv() || timer.async_wait(asio::use_awaitable));
            got.push_back(*a);
            got.push_back(*std::get<0>(b));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(timeouts, 3);
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(Queue, AsyncSendWaitsForRoom) {
    auto [tx, rx] = ravlon_grund::bounded_queue<int>(1);
    // The consumer owns the receiver and expects the end once the coroutine, which holds the only
    // sender, finishes.
    std::thread consumer([rx = std::move(rx)]() mutable {
        for (int i = 0; i < 50; ++i) ASSERT_EQ(rx.recv(), i);
        EXPECT_EQ(rx.recv(), std::nullopt);
    });
    asio::io_context io;
    asio::co_spawn(
        io,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            // With capacity 1, most sends wait for the consumer thread to take the previous item.
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.async_send(i));
        },
        asio::detached);
    io.run();
    consumer.join();
}

TEST(Queue, WeakSenderDoesNotKeepTheQueueOpen) {
    auto [tx, rx] = ravlon_grund::unbounded_queue<int>();
    // downgrade gives a handle that does not keep the queue open; upgrade yields a real sender
    // only while a strong one still exists.
    auto weak = tx.downgrade();
    {
        auto strong = weak.upgrade();
        ASSERT_TRUE(strong);
        EXPECT_TRUE(strong->send(1));
    }
    { auto gone = std::move(tx); }
    // With the last strong sender gone the upgrade fails, yet the 1 already sent is still received
    // before the end.
    EXPECT_FALSE(weak.upgrade());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Queue, RuntimeDestroyedWhileWaitingReleasesTheWait) {
    // A coroutine still waiting when its io_context goes away: the wait is
    // withdrawn and the coroutine destroyed, dropping the receiver it held;
    // a later send must not touch the dead context.
    auto [tx, rx] = ravlon_grund::unbounded_queue<int>();
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                auto local = std::move(rx);
                co_await local.async_recv();
            },
            asio::detached);
        // Runs long enough for the coroutine to start and park in async_recv; the queue stays open
        // because the coroutine holds the receiver.
        io.run_for(5ms);
        EXPECT_FALSE(tx.is_closed());
    }
    // Destroying io destroyed the suspended coroutine and the receiver it held, which closes the
    // queue.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}
