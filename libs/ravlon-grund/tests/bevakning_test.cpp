/*
 * Tests the watch channel. A receiver sees a change once and only the latest value. Its waits,
 * blocking or as a coroutine, wake either on a new value or when every sender is gone.
 */
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/bevakning.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Watch, ChangesAreSeenOnceAndOnlyTheLatestCounts) {
    ravlon_grund::WatchSender<int> tx(1);
    auto rx = tx.subscribe();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(rx.changed_for(0ms));
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_TRUE(rx.has_changed());  // borrow leaves it unseen
    EXPECT_TRUE(rx.changed_for(0ms));
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(tx.modify([](int& v) { return v == 99; }));  // no change: nobody woken
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.modify([](int& v) { return ++v; }));
    EXPECT_EQ(rx.borrow_and_update(), 4);
    EXPECT_FALSE(rx.has_changed());
    // A new subscriber starts with the current value counted as seen.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
}

TEST(Watch, WaitersWakeOnChangeAndOnSenderGone) {
    // Heap-allocated so that another thread can drop the only sender at a chosen moment.
    auto* tx = new ravlon_grund::WatchSender<std::string>("a");
    auto rx = tx->subscribe();
    // The copy keeps its own seen-state, so rx2 still sees the change to "b" after rx has taken
    // it.
    auto rx2 = rx;
    std::thread t([&] {
        std::this_thread::sleep_for(5ms);
        tx->send("b");
    });
    // Blocks until the other thread sends; true marks a new value.
    EXPECT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow(), "b");
    t.join();

    asio::io_context io;
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<bool> { co_return co_await rx2.async_changed(); }, asio::use_future);
    io.run();
    EXPECT_TRUE(fut.get());

    std::thread dropper([&] {
        std::this_thread::sleep_for(5ms);
        delete tx;
    });
    EXPECT_FALSE(rx.changed());  // every sender gone
    dropper.join();
    EXPECT_EQ(rx.borrow(), "b");
    io.restart();
    auto fut2 = asio::co_spawn(
        io, [&]() -> asio::awaitable<bool> { co_return co_await rx2.async_changed(); }, asio::use_future);
    io.run();
    // With no sender left, the coroutine wait ends at once with false, while the last value stays
    // readable.
    EXPECT_FALSE(fut2.get());
}
