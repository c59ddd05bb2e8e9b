#include <ravlon_transport/webrtc/webrtc_queue.hpp>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>


namespace {

namespace asio = boost::asio;
using ravlon_transport::webrtc::Queue;
using namespace std::chrono_literals;

template <typename F>
void run(asio::io_context& io, F body) {
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// What a GStreamer thread does: push without waiting, then close.
TEST(WebrtcQueue, ItemsFromAnotherThreadArriveInOrderThenTheEnd) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) q.push(i);
        q.close();
    });
    std::vector<int> got;
    run(io, [&]() -> asio::awaitable<void> {
        while (auto item = co_await q.pop()) got.push_back(*item);
    });
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
    EXPECT_FALSE(q.push(1));
}

// A receive that loses a select takes nothing; the item waits for the next one.
TEST(WebrtcQueue, CancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Queue<int> q(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (q.pop() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        q.push(42);
        auto item = co_await q.pop();
        EXPECT_EQ(item, 42);
    });
}

TEST(WebrtcQueue, TwoReceiversBothWakeUp) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    int done = 0;
    auto receiver = [&]() -> asio::awaitable<void> {
        auto item = co_await q.pop();
        EXPECT_TRUE(item);
        ++done;
    };
    asio::co_spawn(io, receiver(), asio::detached);
    asio::co_spawn(io, receiver(), asio::detached);
    io.poll();  // both wait now
    q.push(1);
    q.push(2);
    io.run();
    EXPECT_EQ(done, 2);
}

}  // namespace
