#include "ravlon_grund/uppgift.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits for a timer that is due far beyond the test; what the wait ended with.
asio::awaitable<void> wait_long(std::optional<boost::system::error_code>& ended) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ended = ec;
}

asio::awaitable<void> one_turn(bool& ran) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ran = true;
}

TEST(CancellableTask, AbortEndsTheTaskAtItsWait) {
    asio::io_context io;
    std::optional<boost::system::error_code> ended;
    ravlon_grund::CancellableTask task(io.get_executor(), wait_long(ended));
    io.poll();
    ASSERT_FALSE(ended.has_value());
    task.abort();
    // Bounded only so that a broken abort fails instead of hanging.
    io.run_for(30s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, asio::error::operation_aborted);
}

TEST(CancellableTask, DroppingTheHandleLeavesTheTaskRunning) {
    asio::io_context io;
    bool ran = false;
    { ravlon_grund::CancellableTask task(io.get_executor(), one_turn(ran)); }
    io.run_for(30s);
    EXPECT_TRUE(ran);
}

}  // namespace
